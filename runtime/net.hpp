#pragma once
// Sockets as the service opens them. Every IPv6 socket is IPv6-only, so "[::]" means the same on
// Linux (dual-stack by default) and Windows (IPv6-only by default); UDP listeners never set
// SO_REUSEADDR, so a second service on the same port fails to bind instead of sharing it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "runtime/asio.hpp"

namespace velk_runtime {

using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// A UDP socket bound to `local`.
std::expected<udp::socket, error_code> bind_udp(const asio::any_io_executor& executor,
                                                const udp::endpoint& local);
// A UDP socket of `remote`'s family, bound to an ephemeral port and connected to `remote`.
std::expected<udp::socket, error_code> connect_udp(const asio::any_io_executor& executor,
                                                   const udp::endpoint& remote);
// A TCP listener on `local`.
std::expected<tcp::acceptor, error_code> listen_tcp(const asio::any_io_executor& executor,
                                                    const tcp::endpoint& local, int backlog = 128);

struct Datagram {
  std::size_t size = 0;    // bytes received, at most `limit`
  bool too_long = false;   // the datagram was longer than `limit`
  udp::endpoint from;      // the sender (receive_from only)
};

// Receives one datagram into `buffer`, which must be longer than `limit`: a datagram that fills
// more than `limit` bytes (or that the system reports as truncated) is marked `too_long`.
awaitable<std::expected<Datagram, error_code>> receive_from(udp::socket& socket,
                                                           std::span<std::uint8_t> buffer,
                                                           std::size_t limit);
// The same on a connected socket.
awaitable<std::expected<Datagram, error_code>> receive(udp::socket& socket,
                                                      std::span<std::uint8_t> buffer,
                                                      std::size_t limit);

// The same without waiting, for a socket set non-blocking: nothing when no datagram is queued.
// A server drains its socket with this and awaits `wait_readable` only when it is empty, so a
// busy socket is served without a trip through the event loop per datagram.
std::expected<std::optional<Datagram>, error_code> try_receive_from(udp::socket& socket,
                                                                   std::span<std::uint8_t> buffer,
                                                                   std::size_t limit);
// Completes when `socket` has a datagram to read (or fails with the cancellation of an abort).
awaitable<error_code> wait_readable(udp::socket& socket);

// "a.b.c.d:port" or "[v6]:port".
template <class Protocol>
std::string endpoint_text(const asio::ip::basic_endpoint<Protocol>& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace velk_runtime

template <class Protocol>
struct fmt::formatter<boost::asio::ip::basic_endpoint<Protocol>> : fmt::formatter<std::string_view> {
  auto format(const boost::asio::ip::basic_endpoint<Protocol>& ep, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velk_runtime::endpoint_text(ep), ctx);
  }
};
