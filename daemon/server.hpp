#pragma once
// The NTP server: one task per listen socket answers client requests (plain NTP, or NTS when
// cookie keys are configured) from the shared system state, with access lists, the rate limiter
// with its "RATE" kiss, the client table and the server counters.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "config/config.hpp"
#include "core/packet.hpp"
#include "daemon/clients.hpp"
#include "daemon/limits.hpp"
#include "daemon/state.hpp"
#include "daemon/status.hpp"
#include "nts/cookie.hpp"
#include "runtime/asio.hpp"
#include "runtime/net.hpp"

namespace velkd {

inline constexpr std::string_view kServerTarget = "velkd::server";

// What every NTP server task shares; immutable after creation except through the shared objects.
struct NtpServerContext {
  velk_config::ServerConfig server;            // `listen` after the command-line override
  std::unique_ptr<RateLimiter> limiter;        // absent when rate_limit.per_second is 0
  std::shared_ptr<SystemStateLock> system;
  std::shared_ptr<StatusStore> status;
  std::shared_ptr<ClientTable> clients;
  velk_nts::SharedCookieKeys cookie_keys;      // present when [nts] is configured
};

// The reply header for a request, or nothing when it does not parse or is not a client request:
// answered from `state`, received at `arrival`, sent at `now`.
std::optional<velk_core::NtpHeader> build_ntp_reply(const SystemState& state,
                                                    std::span<const std::uint8_t> request,
                                                    velk_core::NtpTimestamp arrival,
                                                    velk_core::NtpTimestamp now);
// The same from the shared state's current snapshot, sent now.
std::optional<velk_core::NtpHeader> build_ntp_reply(const SystemStateLock& system,
                                                    std::span<const std::uint8_t> request,
                                                    velk_core::NtpTimestamp arrival);

// The "RATE" Kiss-o'-Death reply to a request header.
velk_core::NtpHeader rate_kiss(const velk_core::NtpHeader& request);

// The task body for one bound socket; it never returns on its own.
velk_runtime::awaitable<void> serve_ntp(velk_runtime::udp::socket socket,
                                        std::shared_ptr<NtpServerContext> context);

}  // namespace velkd
