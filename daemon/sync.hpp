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
inline constexpr std::uint8_t kMaxStratum = 16;
inline constexpr std::int64_t kStatusLogInterval = 600;  // whole seconds
// The shortest span of samples whose offset trend corrects the served time: shorter spans give
// more noise than trend.
inline constexpr double kMinTrendSpan = 60.0;  // s
// The discipline's first offset is the best of a source's first answers (the first polls come
// 2 s apart): it waits for this many samples, or until the first is this old.
inline constexpr std::size_t kFirstSamples = 4;
inline constexpr double kFirstSamplesWait = 10.0;  // s

// Sets the clock's frequency correction (seconds per second, sent as ppm); logs a failure.
bool apply_frequency(SystemClock& clock, double frequency);

// Ends the current slew and publishes the unsynchronized or local-clock state. With a discipline
// pair the discipline's frequency is applied again; returns whether the clock accepted it (true
// without a pair).
// Ends the current slew and publishes the unsynchronized or local-clock state. The correction
// still to be made is folded at the current time and goes on changing at `slew_rate` (s/s):
// what the clock gains on the reference at the rate it now runs, 0 for a clock left alone.
void unsynchronize(SystemStateLock& system, const velk_config::LocalClockConfig& local,
                   double slew_rate = 0);

// The reference identifier of an upstream peer: an IPv4 address's octets, or the first four
// bytes of the MD5 digest of an IPv6 address.
velk_core::ReferenceId reference_id(const velk_config::IpAddr& address);

// The MD5 block function (RFC 1321) over one 64-byte block.
void md5_transform(std::array<std::uint32_t, 4>& state, std::span<const std::uint8_t, 64> block);
// The MD5 digest of `data`.
std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data);

// The frequency correction (s/s) that the clock really applies when asked for `rate`: the
// operating system takes whole units of its adjustment (`SystemClock::resolution` ppm each).
double applied_rate(const SystemClock& clock, double rate);

// The loop's state and one pass of it, apart from the waiting, so a pass can be driven directly.
//
// Each sample reaches the discipline once: on the first pass that sees it as the chosen sample
// of the system peer, with the time at which it was taken. Between such passes the clock goes on
// slewing, and the held offsets of every filter are corrected for what the clock has gained
// since, so neither selection nor the served time uses an offset the clock no longer has: the
// served correction is the one in progress, carried forward, never re-based on an old sample. A
// slew that has removed its whole offset before the next sample ends on time.
//
// The clock takes its rate in whole units of its adjustment (6.4 ppm on a default Windows
// clock). The loop tracks the time the clock has gained or lost against the rate the discipline
// asked for and works it off over the next passes, so on average the clock runs at the rate
// asked for; the discipline sees the offsets it would have seen with an exact clock, and the
// served time follows the clock as it really runs.
class SyncLoop {
public:
  SyncLoop(std::vector<SharedSource> sources, std::shared_ptr<SystemStateLock> system,
           std::optional<DisciplinePair> discipline, std::shared_ptr<StatusStore> status,
           velk_config::LocalClockConfig local_clock, SyncTiming timing = {});

  // One pass (readiness, candidates, selection, discipline, publication).
  void pass();
  // How long the next wait sleeps when no sample arrives: shorter when a slew ends sooner.
  velk_runtime::Duration sleep() const noexcept;

  bool in_sync() const noexcept { return in_sync_; }
  std::optional<std::uint64_t> previous_peer() const noexcept { return previous_peer_; }
  std::optional<double> applied_frequency() const noexcept { return applied_frequency_; }
  const std::optional<DisciplinePair>& discipline() const noexcept { return discipline_; }
  bool waiting_for_readiness() const noexcept { return deadline_.has_value(); }

private:
  struct Record {
    std::optional<velk_core::Sample> chosen;  // the sample that stands for the source
    double taken = 0;                         // when it was taken (filter time)
    std::optional<velk_core::Sample> latest;  // the newest sample: the server's latest answer
    double age = 0;
    std::optional<double> trend;  // how fast its held offsets still change (s/s)
    bool settled = false;         // it holds enough samples to start the discipline from
  };
  bool ready(velk_platform::MonoTime now) const;
  std::optional<DisciplineStatus> discipline_status() const;
  void lose_sync(std::size_t candidates);
  double frequency() const noexcept { return discipline_->discipline.frequency; }
  // Brings the held offsets and the rate debt up to `now` (filter time).
  void correct_offsets(double now);
  // Sets the clock to the rate asked for, with the rate debt worked off.
  void drive_clock();
  // How fast the served correction changes: what the clock gains on the reference (s/s).
  double served_rate() const noexcept { return applied_rate_ - frequency() - trend_.value_or(0); }
  // Gives the system peer's new sample to the discipline and acts on its answer; updates `next`.
  void discipline_update(const velk_core::SelectionResult& r, double taken, SystemState& next);
  // Carries the correction in progress forward into `next`, ending a slew that is done.
  void continue_slew(SystemState& next);
  // When the phase correction will have removed its offset.
  void schedule_slew_end(velk_platform::MonoTime now);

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

  double commanded_ = 0;           // the rate the discipline asks for (s/s)
  double applied_rate_ = 0;        // the rate the clock really runs at (s/s)
  std::optional<double> requested_;  // the rate last handed to the clock
  double debt_ = 0;                // time gained by running at applied instead of commanded (s)
  double corrected_at_ = 0;        // filter time up to which offsets and debt are brought
  std::optional<double> fed_at_;   // filter time of the newest sample given to the discipline
  std::optional<double> trend_;    // the system peer's offset trend, in the current estimate's frame
  bool slewing_ = false;           // the rate asked for includes a phase correction
  double phase_left_ = 0;          // what that phase correction has still to remove (s)
  std::optional<velk_platform::MonoTime> slew_end_;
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
