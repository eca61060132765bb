#pragma once
// The NTP server: one task per listen socket (with helpers when it is busy) answers client
// requests (plain NTP, or NTS when cookie keys are configured) from the shared system state, with
// access lists, the rate limiter with its "RATE" kiss, the client table and the server counters.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "core/packet.hpp"
#include "daemon/clients.hpp"
#include "daemon/limits.hpp"
#include "daemon/state.hpp"
#include "daemon/status.hpp"
#include "nts/cookie.hpp"
#include "runtime/asio.hpp"
#include "runtime/net.hpp"
#include "runtime/sync.hpp"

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

// One bound socket and the helpers that its server task calls in when it is busy. The task's
// main reader alone waits on the socket; each helper runs on a thread of its own and waits to be
// called in, which happens when a reader takes a full batch (more datagrams are queued than one
// batch holds) and a helper is idle. So a quiet server wakes one thread per datagram, and a busy
// one spreads its datagrams over every helper. Helpers only make non-blocking receive and send
// calls on the socket, which the system serialises per datagram.
class ServeCrew {
public:
  // One helper per executor; each helper's task runs on its executor.
  ServeCrew(velk_runtime::udp::socket socket,
            const std::vector<velk_runtime::asio::any_io_executor>& helpers);
  ServeCrew(const ServeCrew&) = delete;
  ServeCrew& operator=(const ServeCrew&) = delete;

  velk_runtime::udp::socket& socket() noexcept { return socket_; }
  // Wakes one idle helper, when there is one. Safe from any thread.
  void call_in() noexcept;
  // How many times a helper was woken so far.
  std::uint64_t call_ins() const noexcept { return call_ins_.load(std::memory_order_relaxed); }
  // Marks helper `index` idle and waits until it is called in.
  velk_runtime::awaitable<void> wait_called(std::size_t index);

private:
  struct Helper {
    explicit Helper(velk_runtime::asio::any_io_executor ex) : wake(std::move(ex)) {}
    std::atomic<bool> idle{false};
    velk_runtime::Notify wake;
  };
  velk_runtime::udp::socket socket_;
  std::vector<std::unique_ptr<Helper>> helpers_;
  std::atomic<std::uint64_t> call_ins_{0};
};

// How many threads read each NTP socket: one per two processors, at least one and at most four
// (beyond four the readers mostly contend for the socket's queue).
std::size_t ntp_readers_per_socket(unsigned processors) noexcept;

// The task body for one bound socket, read by this task alone; it never returns on its own.
velk_runtime::awaitable<void> serve_ntp(velk_runtime::udp::socket socket,
                                        std::shared_ptr<NtpServerContext> context);
// The same as the main reader of `crew`, calling its helpers in when it falls behind.
velk_runtime::awaitable<void> serve_ntp(std::shared_ptr<ServeCrew> crew,
                                        std::shared_ptr<NtpServerContext> context);
// The task body of helper `index` of `crew`; it never returns on its own. The crew (and so the
// socket) lives until the main reader and every helper have ended.
velk_runtime::awaitable<void> serve_ntp_helper(std::shared_ptr<ServeCrew> crew,
                                               std::shared_ptr<NtpServerContext> context,
                                               std::size_t index);

}  // namespace velkd
