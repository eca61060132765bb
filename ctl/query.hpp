#pragma once
// velkctl query: measures the local clock's offset against one time server over plain NTP, or
// over NTS-protected NTP after a key exchange. A one-shot measurement: the local clock is never
// touched.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/address.hpp"
#include "nts/ke.hpp"
#include "runtime/error.hpp"

namespace velkctl {

// The NTS key exchange with `server` (host or host:port, default port 4460) under the 10-second
// deadline, on a single-threaded runtime that lives until the query ends; prints its line and
// runs the query against the NTP server the exchange names.
std::expected<void, velk_runtime::Error> query_key_exchange(
    const std::string& server, std::uint32_t samples, const std::optional<std::filesystem::path>& ca);

// The look-up of the query's host and port: its addresses in the resolver's order, or the
// resolver's error. Tests give one that asks no server.
using Resolve = std::function<std::expected<std::vector<velk_config::SocketAddr>, std::error_code>(
    const std::string& host, std::uint16_t port)>;
// The operating system's resolver; an address literal needs no look-up.
std::expected<std::vector<velk_config::SocketAddr>, std::error_code> system_resolve(
    const std::string& host, std::uint16_t port);

// Sends `samples` requests one after another from one socket and prints one line per request,
// then the summary from the clock filter. With a session the requests are NTS-protected and use
// up its cookies; the jar is refilled from verified replies.
std::expected<void, velk_runtime::Error> run_query(const std::string& server, std::uint32_t samples,
                                                   std::optional<velk_nts::NtsSession> session,
                                                   const Resolve& resolve = system_resolve);

// True when `host` contains ':' (an IPv6 literal, which needs brackets before a port).
bool host_needs_brackets(std::string_view host) noexcept;

// The host and port of a "host:port" text split at its last ':'; every leading '[' and trailing
// ']' is removed from the host. Errors: "invalid address" (no ':'), or the number reader's text.
std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_port(
    std::string_view text);

}  // namespace velkctl
