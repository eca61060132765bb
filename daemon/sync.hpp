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
// The shortest span of samples whose fitted slope's standard error is taken as the uncertainty
// of the rate the held offsets change at: a few samples close together say little about their
// own scatter.
inline constexpr double kMinTrendSpan = 60.0;  // s
// The least uncertainty of how fast the held offsets change (s/s), however well it was measured:
// the clock's own frequency wanders.
inline constexpr double kMinRateError = 1e-7;
// The discipline's first offset is the best of a source's first answers (the first polls come
// 2 s apart): it waits for this many samples, or until the first is this old.
inline constexpr std::size_t kFirstSamples = 4;
inline constexpr double kFirstSamplesWait = 10.0;  // s

// Sets the clock's frequency correction (seconds per second, sent as ppm); logs a failure.
bool apply_frequency(SystemClock& clock, double frequency);

// Ends the current slew and publishes the unsynchronized or local-clock state. The correction
// still to be made is folded at the current time and goes on changing at `slew_rate` (s/s):
// what the clock gains on the reference at the rate it now runs, 0 for a clock left alone.
void unsynchronize(SystemStateLock& system, const velk_config::LocalClockConfig& local,
                   double slew_rate = 0);

// The reference identifier of an upstream peer: an IPv4 address's octets, or the first four
// bytes of the MD5 digest of an IPv6 address.
velk_core::ReferenceId reference_id(const velk_config::IpAddr& address);

// The frequency correction (s/s) that the clock really applies when asked for `rate`: the
// operating system takes whole units of its adjustment (`SystemClock::resolution` ppm each).
double applied_rate(const SystemClock& clock, double rate);

// The loop's state and one pass of it, apart from the waiting, so a pass can be driven directly.
//
// Each answer reaches the discipline once: on the first pass that sees it as the system peer's,
// and, while the peer's latest poll gave nothing, as another survivor's. Between such passes the
// clock goes on slewing, and the held offsets of every filter are corrected for what the clock
// has gained since, so neither selection nor the served time uses an offset the clock no longer
// has.
//
// The corrections assume the frequency estimate is right, and it is not always: before the
// first estimate the clock's whole drift is unmeasured, and after each update the phase-locked
// loop deliberately runs off the true rate for a while. The loop therefore keeps an estimate of
// the rate at which the corrected offsets still change (the slope common to the held offsets of
// the servers that agree, and what each frequency change of the discipline moves it by) with its
// uncertainty. It stands for the local clock only: each sample weighs by what its extra delay
// can explain, and a server whose own slope the others clearly do not share is left out. Every
// candidate's offset is carried along that rate to the present and the served time changes at
// the same rate. The uncertainty weighs a sample's age against its delay within a source, and
// widens the candidates' intervals by how far apart in time their samples were taken (before the
// first frequency estimate, while the samples bound nothing, by the whole drift the clock may
// have). A server whose newest answer lies outside what its earlier samples allow has changed,
// and only its answers since count, so a server that walks away is compared as it is now and not
// widened by its walk. A fresh sample of any survivor re-bases the served correction on the new
// combination; a pass with nothing new carries the correction in progress forward. A slew that
// has removed its whole offset before the next sample ends on time.
//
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
    bool usable = false;          // a candidate for selection
    velk_core::FitSums sums;      // of its held offsets, for the common rate
    double newest = 0;            // when its newest sample was taken (filter time)
    std::optional<velk_core::Sample> latest;  // the newest sample: the server's latest answer
    double age = 0;               // since its newest sample (s)
    bool settled = false;         // it holds enough samples to start the discipline from
    std::optional<velk_core::Sample> chosen;  // the sample that stands for the source
    double taken = 0;                         // when it was taken (filter time)
    std::size_t first = 0;        // its first sample that still stands for the server
    bool answering = false;       // one of its last two polls gave a sample
    bool failing = false;         // its latest poll gave none
  };
  bool ready(velk_platform::MonoTime now) const;
  std::optional<DisciplineStatus> discipline_status() const;
  void lose_sync(std::size_t candidates);
  double frequency() const noexcept { return discipline_->discipline.frequency; }
  // Brings the held offsets and the rate debt up to `now` (filter time).
  void correct_offsets(double now);
  // Gathers what each source holds at `now`.
  std::vector<Record> read_sources(velk_platform::MonoTime now) const;
  // What one pass's fit of the held offsets says beyond the rate itself.
  struct RateFit {
    // How fast the carried offsets of two servers may drift apart with the difference of their
    // samples' ages (s/s): the rate's uncertainty, or before the first frequency estimate, while
    // the samples bound nothing, the whole range the clock may drift over.
    double spread = kAgeGrowth;
    bool measured = false;  // the fit spans long enough, its slope clear or not
  };
  // Updates the rate the held offsets still change at from the sources' samples, and hands it
  // to every source.
  RateFit estimate_rate(const std::vector<Record>& records);
  // Finds the sources whose newest sample departs from their earlier ones by more than their
  // intervals, their scatter and the rate's uncertainty `spread` allow: each such server
  // changed, and from now on only its samples since count. Whether any was found.
  bool find_moves(std::vector<Record>& records, double spread);
  // The candidates for selection, each chosen sample carried to `now`; fills in `taken`.
  std::vector<velk_core::Candidate> candidates(velk_platform::MonoTime now,
                                               std::vector<Record>& records, double spread) const;
  // Sets the clock to the rate asked for, with the rate debt worked off.
  void drive_clock();
  // How fast the served correction changes: what the clock gains on the reference (s/s).
  double served_rate() const noexcept { return applied_rate_ - frequency() - rate_.value_or(0); }
  // Gives the system peer's new sample to the discipline and acts on its answer; updates `next`.
  void discipline_update(const velk_core::SelectionResult& r, double taken, SystemState& next);
  // Ends a phase correction that has removed its offset.
  void end_slew_if_done();
  // Carries the correction in progress forward into `next`.
  void carry_forward(SystemState& next) const;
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
  double based_at_ = -1;           // filter time of the pass the served correction is based on
  // How fast the corrected offsets still change (s/s), in the current estimate's frame, and the
  // uncertainty of that rate (s/s).
  std::optional<double> rate_;
  double rate_error_ = kAgeGrowth;
  std::vector<std::uint64_t> survivors_;  // of the last pass that selected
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
