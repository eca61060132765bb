#pragma once
// The client side of NTS key establishment: one TLS 1.3 connection, the fixed request, the
// server's response, and the two exported keys with the cookies.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "nts/crypto.hpp"
#include "nts/ke.hpp"
#include "nts/tls.hpp"
#include "runtime/asio.hpp"

namespace velk_nts {

// The outcome of a successful exchange.
struct KeResult {
  NtsSession session;  // every cookie of the response, in record order, and the two keys
  std::string server;  // the Server Negotiation text, else the reached peer's address
  std::uint16_t port = 123;  // the Port Negotiation value, else 123
};

namespace client {

inline constexpr std::uint16_t kDefaultKePort = 4460;
inline constexpr std::uint16_t kDefaultNtpPort = 123;
inline constexpr std::chrono::seconds kDeadline{10};

// One exchange with `host` (a DNS name or an IP literal without brackets) on `port`. Owns its
// connection and closes it when it returns; it has no time limit of its own.
velk_runtime::awaitable<std::expected<KeResult, KeError>> exchange(std::string host,
                                                                   std::uint16_t port,
                                                                   TlsClientConfigPtr config);

// `exchange` under the 10-second deadline (resolution, connect, handshake and exchange);
// KeError::Timeout when the deadline passes first.
velk_runtime::awaitable<std::expected<KeResult, KeError>> key_exchange(std::string host,
                                                                       std::uint16_t port,
                                                                       TlsClientConfigPtr config);
// The same with another deadline.
velk_runtime::awaitable<std::expected<KeResult, KeError>> key_exchange_within(
    std::chrono::steady_clock::duration deadline, std::string host, std::uint16_t port,
    TlsClientConfigPtr config);

// A peer address as `KeResult::server` shows it: dotted IPv4, compressed IPv6 without brackets
// or zone, and an IPv4-mapped IPv6 address as its IPv4 form.
std::string address_text(const velk_runtime::asio::ip::address& address);

// True when `host` is acceptable as a TLS DNS server name.
bool valid_dns_name(std::string_view host);

}  // namespace client
}  // namespace velk_nts
