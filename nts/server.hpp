#pragma once
// The server side of NTS key establishment: the accept loop of one listener, one task per
// admitted connection with its deadline, and the exchange that hands a client eight cookies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "nts/cookie.hpp"
#include "nts/ke.hpp"
#include "nts/tls.hpp"
#include "runtime/asio.hpp"
#include "runtime/sync.hpp"

namespace velk_nts {

// Decides whether a peer may be served; it gets the address exactly as the accepted connection
// reports it. Called concurrently from every accept loop.
using PeerFilter = std::function<bool(const velk_runtime::asio::ip::address&)>;

// Shared by every accept loop and connection task. Only the counters change after start.
struct KeServer {
  KeServer(TlsServerConfigPtr tls_config, SharedCookieKeys keys, PeerFilter filter,
           std::optional<std::uint16_t> port)
      : tls(std::move(tls_config)),
        cookie_keys(std::move(keys)),
        peer_filter(std::move(filter)),
        ntp_port(port) {}

  TlsServerConfigPtr tls;
  SharedCookieKeys cookie_keys;
  PeerFilter peer_filter;
  std::atomic<std::uint64_t> completed{0};  // exchanges that ended without error
  std::atomic<std::uint64_t> failed{0};     // exchanges that failed or passed their deadline
  std::optional<std::uint16_t> ntp_port;    // announced in a Port Negotiation record when set
};

namespace server {

inline constexpr std::size_t kPermitsPerListener = 256;
inline constexpr std::chrono::seconds kDeadline{10};
inline constexpr std::size_t kCookiesPerResponse = 8;

// The accept loop of one listener, with its own 256 connection permits; it runs until its task
// is aborted. Connection tasks are spawned on the listener's executor and outlive the loop.
velk_runtime::awaitable<void> serve(velk_runtime::asio::ip::tcp::acceptor listener,
                                    std::shared_ptr<KeServer> server);

// One admitted connection: the exchange under its deadline, counted and logged; the permit is
// held until the end.
velk_runtime::awaitable<void> connection_task(
    velk_runtime::asio::ip::tcp::socket stream, velk_runtime::asio::ip::tcp::endpoint peer,
    std::shared_ptr<KeServer> server, velk_runtime::Semaphore::Permit permit,
    std::chrono::steady_clock::duration deadline = kDeadline);

// The exchange on one connection: handshake, ALPN, request, response, shutdown.
velk_runtime::awaitable<std::expected<void, KeError>> handle_connection(
    velk_runtime::asio::ip::tcp::socket stream, std::shared_ptr<KeServer> server);

}  // namespace server
}  // namespace velk_nts
