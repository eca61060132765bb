#pragma once
// Sockets as the service opens them. Every IPv6 socket is IPv6-only, so "[::]" means the same on
// Linux (dual-stack by default) and Windows (IPv6-only by default); a listener on an IPv4-mapped
// address ("[::ffff:127.0.0.1]") is therefore an IPv4 socket on the address it maps. UDP
// listeners never set SO_REUSEADDR, so a second service on the same port fails to bind instead
// of sharing it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "runtime/asio.hpp"

namespace velk_runtime {

using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// `endpoint` with an IPv4-mapped address (::ffff:a.b.c.d) as the IPv4 address it maps, others
// unchanged. An IPv6-only socket can neither bind nor reach a mapped address, so listeners bind,
// and clients send to, the IPv4 address it stands for: the same peers on every platform.
template <class Protocol>
asio::ip::basic_endpoint<Protocol> unmapped(const asio::ip::basic_endpoint<Protocol>& endpoint) {
  const asio::ip::address& a = endpoint.address();
  if (!a.is_v6() || !a.to_v6().is_v4_mapped()) return endpoint;
  return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), endpoint.port()};
}

// A UDP socket bound to `local` (an IPv4-mapped address as its IPv4 address).
std::expected<udp::socket, error_code> bind_udp(const asio::any_io_executor& executor,
                                                const udp::endpoint& local);
// A UDP socket bound to an ephemeral port and connected to `remote` (an IPv4-mapped address as
// its IPv4 address), of the family it is reached by.
std::expected<udp::socket, error_code> connect_udp(const asio::any_io_executor& executor,
                                                   const udp::endpoint& remote);
// Why `client_udp` gave no socket: its bind failed (`connecting` false) or its connect did.
struct ClientSocketError {
  bool connecting = false;
  error_code ec;
};
// The socket a client asks `server` over: bound to an ephemeral port of the wildcard of the
// family `server` is reached by, with receive timestamps on, and connected to `server` (an
// IPv4-mapped address as its IPv4 address).
std::expected<udp::socket, ClientSocketError> client_udp(const asio::any_io_executor& executor,
                                                         const udp::endpoint& server);
// A TCP listener on `local` (an IPv4-mapped address as its IPv4 address).
std::expected<tcp::acceptor, error_code> listen_tcp(const asio::any_io_executor& executor,
                                                    const tcp::endpoint& local, int backlog = 128);

struct Datagram {
  std::size_t size = 0;    // bytes received, at most `limit`
  bool too_long = false;   // the datagram was longer than `limit`
  udp::endpoint from;      // the sender (receive_from only)
  // How long the system held the datagram before it was read, in nanoseconds, when the socket
  // has receive timestamps on (`enable_receive_timestamps`, batch receives on Linux); else -1.
  std::int64_t age_ns = -1;
  // The process's clock (`velk_platform::wall_now`) when it was read (`receive` only): its
  // arrival is `age_ns` before this. A task that resumes after the read would otherwise count the
  // hand-off to it as network delay.
  velk_platform::WallTime read_at{};
};

// Asks the system to stamp each datagram with its arrival time, so a batch receive can tell
// how long each one waited in the socket's queue. Where the system has no such stamps (or
// refuses) it does nothing, and ages stay unknown.
void enable_receive_timestamps(udp::socket& socket) noexcept;

// Receives one datagram into `buffer`, which must be longer than `limit`: a datagram that fills
// more than `limit` bytes (or that the system reports as truncated) is marked `too_long`.
awaitable<std::expected<Datagram, error_code>> receive_from(udp::socket& socket,
                                                           std::span<std::uint8_t> buffer,
                                                           std::size_t limit);
// The same on a connected socket; on Linux it also gives the datagram's age when the socket has
// receive timestamps on.
awaitable<std::expected<Datagram, error_code>> receive(udp::socket& socket,
                                                      std::span<std::uint8_t> buffer,
                                                      std::size_t limit);

// Datagrams received at once: up to kSlots, each in a slot of `slot_size` bytes, which must be
// longer than the limit passed to `try_receive_batch` (as the buffer of `receive_from` must).
class ReceiveBatch {
public:
  static constexpr std::size_t kSlots = 32;
  explicit ReceiveBatch(std::size_t slot_size);

  std::size_t size() const noexcept { return count_; }
  // The received bytes of datagram i (at most the limit) and what else is known of it.
  std::span<const std::uint8_t> bytes(std::size_t i) const noexcept {
    return {storage_.data() + i * slot_size_, datagrams_[i].size};
  }
  const Datagram& datagram(std::size_t i) const noexcept { return datagrams_[i]; }

private:
  friend std::expected<std::size_t, error_code> try_receive_batch(udp::socket&, ReceiveBatch&,
                                                                  std::size_t);
  std::size_t slot_size_;
  std::vector<std::uint8_t> storage_;
  std::array<Datagram, kSlots> datagrams_{};
  std::size_t count_ = 0;
};

// Takes what the (non-blocking) socket holds, up to kSlots datagrams, without waiting: 0 when
// nothing is queued. On Linux this is one recvmmsg call; elsewhere one receive per datagram.
// An error is returned only when no datagram came before it.
std::expected<std::size_t, error_code> try_receive_batch(udp::socket& socket, ReceiveBatch& batch,
                                                         std::size_t limit);

// Replies collected to go out together: each is written into the next slot, then committed with
// its length and destination.
class SendBatch {
public:
  static constexpr std::size_t kSlots = 32;
  explicit SendBatch(std::size_t slot_size);

  std::span<std::uint8_t> next() noexcept {
    return {storage_.data() + count_ * slot_size_, slot_size_};
  }
  void commit(std::size_t length, const udp::endpoint& to) noexcept {
    lengths_[count_] = length;
    to_[count_] = to;
    ++count_;
  }
  bool full() const noexcept { return count_ == kSlots; }
  bool empty() const noexcept { return count_ == 0; }
  std::size_t slot_size() const noexcept { return slot_size_; }
  // Calls f(span of the committed bytes) for each committed datagram, in order.
  template <class F>
  void for_each_committed(F&& f) {
    for (std::size_t i = 0; i < count_; ++i) f(std::span(storage_.data() + i * slot_size_, lengths_[i]));
  }

  // Sends every committed datagram (one sendmmsg call on Linux) and empties the batch. When the
  // send buffer is full for a moment it waits briefly for room, as `send_datagram` does; a
  // datagram the socket still refuses is dropped, as the network may drop it, and the first such
  // error and its destination are reported through `on_error`.
  template <class OnError>
  void flush(udp::socket& socket, OnError&& on_error) {
    error_code ec;
    std::size_t failed = 0;
    send_all(socket, ec, failed);
    if (ec) on_error(ec, to_[failed]);
    count_ = 0;
  }

private:
  void send_all(udp::socket& socket, error_code& first_error, std::size_t& failed_index);
  std::size_t slot_size_;
  std::vector<std::uint8_t> storage_;
  std::array<std::size_t, kSlots> lengths_{};
  std::array<udp::endpoint, kSlots> to_{};
  std::size_t count_ = 0;
};

// The same without waiting, for a socket set non-blocking: nothing when no datagram is queued.
// A server drains its socket with this and awaits `wait_readable` only when it is empty, so a
// busy socket is served without a trip through the event loop per datagram.
std::expected<std::optional<Datagram>, error_code> try_receive_from(udp::socket& socket,
                                                                   std::span<std::uint8_t> buffer,
                                                                   std::size_t limit);
// Sends one datagram on a socket set non-blocking. When the send buffer is full for a moment it
// waits briefly for room and tries again (a few times) before it gives up with the error.
error_code send_datagram(udp::socket& socket, std::span<const std::uint8_t> bytes,
                         const udp::endpoint& to);
// Completes when `socket` has a datagram to read (or fails with the cancellation of an abort).
awaitable<error_code> wait_readable(udp::socket& socket);

// The unit in which peers are counted and limited: an IPv4 address (an IPv4-mapped IPv6 one
// included), or the /64 prefix of any other IPv6 address, since one client usually holds a
// whole /64. IPv4: {address, 2^63}; other IPv6: {0, the /64 prefix}.
struct PeerKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend auto operator<=>(const PeerKey&, const PeerKey&) = default;
  static PeerKey of(const asio::ip::address& peer) noexcept;
};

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
