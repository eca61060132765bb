#pragma once
// The synchronization loop: turns the samples of every source into the time the service keeps
// and serves. Each pass builds the candidates, runs source selection and either publishes the
// unsynchronized (or local-clock) state or takes the system peer and the combined offset; in
// discipline mode the offset goes to the clock discipline, whose correction steps or slews the
// system clock. Status and history are recorded for the dashboard on every pass.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/discipline.hpp"
#include "core/packet.hpp"
#include "daemon/clock.hpp"
#include "daemon/sources.hpp"
#include "daemon/state.hpp"
#include "daemon/status.hpp"
#include "platform/time.hpp"
#include "runtime/asio.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace velkd {

inline constexpr std::string_view kSyncTarget = "velkd::sync";

// The discipline and the clock it steers; present in discipline mode only.
struct DisciplinePair {
  velk_core::Discipline discipline;
  std::shared_ptr<SystemClock> clock;
};

namespace sync {

// The loop's durations. Tests shorten them; the service uses the defaults.
struct SyncTiming {
  velk_runtime::Duration first_deadline = std::chrono::seconds(10);  // readiness after start
  velk_runtime::Duration step_deadline = std::chrono::seconds(80);   // readiness after a step
  velk_runtime::Duration idle_sleep = std::chrono::seconds(16);      // between passes
  velk_runtime::Duration deadline_sleep = std::chrono::seconds(1);   // while waiting for readiness
};

inline constexpr double kMinJitter = 1e-6;
inline constexpr double kAgeGrowth = 1.5e-5;  // root distance and dispersion per second of age
inline constexpr std::uint8_t kMaxStratum = 16;
inline constexpr std::int64_t kStatusLogInterval = 600;  // whole seconds

// Sets the clock's frequency correction (seconds per second, sent as ppm); logs a failure.
bool apply_frequency(SystemClock& clock, double frequency);

// Ends the current slew and publishes the unsynchronized or local-clock state. With a discipline
// pair the discipline's frequency is applied again; returns whether the clock accepted it (true
// without a pair).
bool unsynchronize(SystemStateLock& system, const velk_config::LocalClockConfig& local,
                   DisciplinePair* discipline);

// The reference identifier of an upstream peer: an IPv4 address's octets, or the first four
// bytes of the MD5 digest of an IPv6 address.
velk_core::ReferenceId reference_id(const velk_config::IpAddr& address);

// The MD5 block function (RFC 1321) over one 64-byte block.
void md5_transform(std::array<std::uint32_t, 4>& state, std::span<const std::uint8_t, 64> block);
// The MD5 digest of `data`.
std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data);

// The loop's state and one pass of it, apart from the waiting, so a pass can be driven directly.
class SyncLoop {
public:
  SyncLoop(std::vector<SharedSource> sources, std::shared_ptr<SystemStateLock> system,
           std::optional<DisciplinePair> discipline, std::shared_ptr<StatusStore> status,
           velk_config::LocalClockConfig local_clock, SyncTiming timing = {});

  // One pass (readiness, candidates, selection, discipline, publication).
  void pass();
  // How long the next wait sleeps when no sample arrives.
  velk_runtime::Duration sleep() const noexcept {
    return deadline_ ? timing_.deadline_sleep : timing_.idle_sleep;
  }

  bool in_sync() const noexcept { return in_sync_; }
  std::optional<std::uint64_t> previous_peer() const noexcept { return previous_peer_; }
  std::optional<double> applied_frequency() const noexcept { return applied_frequency_; }
  const std::optional<DisciplinePair>& discipline() const noexcept { return discipline_; }
  bool waiting_for_readiness() const noexcept { return deadline_.has_value(); }

private:
  struct Record {
    std::optional<velk_core::Sample> best;
    double age = 0;
  };
  bool ready(velk_platform::MonoTime now) const;
  std::optional<DisciplineStatus> discipline_status() const;
  void lose_sync(std::size_t candidates);
  // Applies the discipline's answer to `offset`; updates `next` for the server.
  void discipline_update(const velk_core::SelectionResult& r, SystemState& next);

  std::vector<SharedSource> sources_;
  std::shared_ptr<SystemStateLock> system_;
  std::optional<DisciplinePair> discipline_;
  std::shared_ptr<StatusStore> status_;
  velk_config::LocalClockConfig local_clock_;
  SyncTiming timing_;

  velk_platform::MonoTime started_at_;
  std::optional<double> applied_frequency_;
  std::optional<std::uint64_t> previous_peer_;
  bool in_sync_ = false;
  bool lock_reported_ = false;
  velk_platform::MonoTime last_status_log_;
  std::optional<velk_platform::MonoTime> deadline_;
};

// Completes when `notify` is signalled or `sleep` has passed, whichever comes first.
velk_runtime::awaitable<void> select_sample_or_timer(velk_runtime::Notify& notify,
                                                     velk_runtime::Duration sleep);

// The loop's task body; it ends only when aborted.
velk_runtime::awaitable<void> run(std::vector<SharedSource> sources,
                                  std::shared_ptr<SystemStateLock> system,
                                  std::shared_ptr<velk_runtime::Notify> sample_notify,
                                  std::optional<DisciplinePair> discipline,
                                  std::shared_ptr<StatusStore> status,
                                  velk_config::LocalClockConfig local_clock,
                                  SyncTiming timing = {});

}  // namespace sync
}  // namespace velkd
