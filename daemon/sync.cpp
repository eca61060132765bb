#include "daemon/sync.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/selection.hpp"
#include "runtime/log.hpp"
#include "runtime/race.hpp"

namespace velkd::sync {

namespace {

namespace log = velk_runtime::log;

// Whole seconds and remainder are converted separately, so 1.5 s becomes 1 + 500000000 / 1e9. The
// cast truncates toward zero, so for a negative duration both parts are negative and still add up.
double seconds_of(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// A slew that has less than this left (seconds) is done: the remainder is below a microsecond.
constexpr double kSlewEndSlack = 1e-3;

// The windows whose own slope agrees with the one the others fit together. A server that runs on
// a rate of its own would carry every other server's offsets (and the served time) along it; the
// clock's rate error is common to every server, so a slope that the others clearly do not share
// is that server's own. Only a majority can outvote: with fewer than three windows that fit a
// slope and its error of their own, none is left out.
std::vector<velk_core::FitSums> agreeing_windows(std::vector<velk_core::FitSums> windows) {
  for (;;) {
    std::size_t fitted = 0;
    for (const auto& w : windows) fitted += w.n >= 3 ? 1 : 0;
    if (fitted < 3) return windows;
    std::optional<std::size_t> out;
    double worst = 1.0;  // how far outside what the errors allow
    for (std::size_t i = 0; i < windows.size(); ++i) {
      if (windows[i].n < 3) continue;
      const auto own = velk_core::common_trend(std::span(&windows[i], 1));
      std::vector<velk_core::FitSums> rest = windows;
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
      const auto others = velk_core::common_trend(rest);
      if (!own || !others) continue;
      const double allowed =
          velk_core::clear_threshold(std::min(own->dof, others->dof)) *
              std::hypot(own->error, others->error) +
          kMinRateError;
      const double apart = std::fabs(own->slope - others->slope) / allowed;
      if (apart > worst) {
        worst = apart;
        out = i;
      }
    }
    if (!out) return windows;
    windows.erase(windows.begin() + static_cast<std::ptrdiff_t>(*out));
  }
}

std::string signed_seconds(double s) { return fmt::format("{:+.6f}s", s); }
std::string plain_seconds(double s) { return fmt::format("{:.6f}s", s); }
std::string drift_text(double frequency) { return fmt::format("{:+.3f}", frequency * 1e6); }

}  // namespace

// ---- clock helpers --------------------------------------------------------------------------

bool apply_frequency(SystemClock& clock, double frequency) {
  auto r = clock.set_frequency(frequency * 1e6);
  if (!r) {
    VELK_ERROR(kSyncTarget, "failed to set clock frequency",
               log::text("error", display_text(r.error())));
    return false;
  }
  return true;
}

void unsynchronize(SystemStateLock& system, const velk_config::LocalClockConfig& local,
                   double slew_rate) {
  SystemState s = system.snapshot();
  const velk_core::NtpTimestamp now = velk_core::ntp_now();
  // Clamped at 0 so that a clock set back since base_time does not enlarge the correction. With 10
  // ms to go at 500 ppm, 10 s later 5 ms are left. The old slew_rate must be used here before it
  // is replaced, and base_time has to move to now, or the elapsed part would be taken off twice.
  const double elapsed = std::max(0.0, velk_core::ntp_diff(now, s.base_time));
  // The part of the offset not slewed out yet, to whole units of 2^-32 s.
  s.slew_offset = static_cast<double>(velk_core::seconds_to_ntp_delta(
                      s.slew_offset - elapsed * s.slew_rate)) /
                  4294967296.0;
  s.slew_rate = slew_rate;
  s.base_time = now;
  // A local clock is served as synchronized at its configured stratum. Otherwise leap 3 and
  // stratum 16 tell NTP clients not to use the time, while the reference identifier and root
  // values of the snapshot stay as they were.
  if (local.enabled) {
    s.reference_id = {'L', 'O', 'C', 'L'};
    s.root_delay = 0;
    s.root_dispersion = 0.001;
    s.synchronized = true;
    s.leap = 0;
    s.stratum = local.stratum;
  } else {
    s.stratum = kMaxStratum;
    s.leap = 3;
    s.synchronized = false;
  }
  system.publish(s);
}

// ---- reference identifier -------------------------------------------------------------------

velk_core::ReferenceId reference_id(const velk_config::IpAddr& address) {
  if (address.is_v4()) return address.v4_bytes();
  const auto bytes = address.v6_bytes();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
      size < 4) {
    return {};  // only when the library cannot digest at all; the identifier is then zero
  }
  return {digest[0], digest[1], digest[2], digest[3]};
}

// ---- the loop -------------------------------------------------------------------------------

double applied_rate(const SystemClock& clock, double rate) {
  const double resolution = clock.resolution();
  // The negated comparison also catches NaN. A clock without a usable resolution is taken to run
  // at exactly the rate asked for.
  if (!(resolution > 0) || !std::isfinite(resolution)) return rate;
  // The number of adjustment units that make up the full rate: 6.4 ppm gives 1e6 / 6.4 = 156250.
  // Such a clock can run at 6.4 or 12.8 ppm but not at 10, and the loop's debt accounts for the
  // difference.
  const auto increment = static_cast<std::uint64_t>(std::llround(1e6 / resolution));
  if (increment == 0) return rate;
  return ppm_of_adjustment(increment, adjustment_for(increment, rate * 1e6)) * 1e-6;
}

// Members are initialized in declaration order, so started_at_ must stay declared ahead of
// last_status_log_, deadline_ and corrected_at_, which are computed from it.
SyncLoop::SyncLoop(std::vector<SharedSource> sources, std::shared_ptr<SystemStateLock> system,
                   std::optional<DisciplinePair> discipline, std::shared_ptr<StatusStore> status,
                   velk_config::LocalClockConfig local_clock, SyncTiming timing)
    : sources_(std::move(sources)),
      system_(std::move(system)),
      discipline_(std::move(discipline)),
      status_(std::move(status)),
      local_clock_(local_clock),
      timing_(timing),
      started_at_(velk_platform::mono_now()),
      last_status_log_(started_at_),
      deadline_(started_at_ + timing.first_deadline),
      corrected_at_(filter_time(started_at_)) {}

velk_runtime::Duration SyncLoop::sleep() const noexcept {
  if (deadline_) return timing_.deadline_sleep;
  // With 16 s of idle sleep, a slew ending in 5 s shortens the wait to 5 s and one ending in 40 s
  // leaves it at 16. An end already past gives 0, so the next pass comes at once.
  if (slew_end_) {
    const auto left = std::max(*slew_end_ - velk_platform::mono_now(),
                               velk_platform::MonoTime::duration::zero());
    if (left < timing_.idle_sleep) return std::chrono::duration_cast<velk_runtime::Duration>(left);
  }
  return timing_.idle_sleep;
}

// A source that denied access counts as ready, since waiting for its samples would only hold up
// the others. May be called only while deadline_ is set; once it has passed, the loop goes on with
// whatever sources have answered.
bool SyncLoop::ready(velk_platform::MonoTime now) const {
  for (const auto& source : sources_) {
    const bool is_ready =
        source->with_status([](SourceStatus& s) { return s.denied || !s.filter.empty(); });
    if (!is_ready) return !(now < *deadline_);
  }
  return true;
}

std::optional<DisciplineStatus> SyncLoop::discipline_status() const {
  if (!discipline_) return std::nullopt;
  const auto& d = discipline_->discipline;
  return DisciplineStatus{std::string(velk_core::status_text(d.state)), d.frequency * 1e6,
                          applied_frequency_ ? *applied_frequency_ * 1e6 : 0.0};
}

void SyncLoop::correct_offsets(double now) {
  // What the clock gains on the reference per second, as far as the frequency estimate is right.
  // It uses the rate really applied, because the held offsets shrink or grow with the real clock.
  const double gain = applied_rate_ - frequency();
  for (const auto& source : sources_) {
    source->with_status([&](SourceStatus& s) { s.filter.slew(now, gain); });
  }
  const double elapsed = std::max(0.0, now - corrected_at_);
  // Running at 12.8 ppm when 10 was commanded adds 2.8e-6 * 16 = 44.8 microseconds of debt in 16
  // s. This must run before commanded_ or applied_rate_ changes, or the past interval would be
  // charged at the new rates.
  debt_ += (applied_rate_ - commanded_) * elapsed;
  // Counted at the commanded rate, not the applied one: the difference between them is already in
  // debt_.
  if (slewing_) phase_left_ -= (commanded_ - frequency()) * elapsed;
  corrected_at_ = std::max(corrected_at_, now);
}

void SyncLoop::drive_clock() {
  SystemClock& clock = *discipline_->clock;
  // Work the debt off over one idle interval; passes come at least that often.
  const double repay = debt_ / seconds_of(timing_.idle_sleep);
  // A debt of 44.8 microseconds over 16 s takes 2.8 ppm off, so a commanded 10 ppm is requested as
  // 7.2. What the clamp cuts off is not lost: it stays in debt_ for later passes.
  const double rate = std::clamp(commanded_ - repay, -velk_core::Discipline::kMaxFrequency,
                                 velk_core::Discipline::kMaxFrequency);
  const double runs_at = applied_rate(clock, rate);
  // Compares the rates after rounding to whole units, so a small change that falls on the same
  // unit makes no call to the clock.
  if (requested_ == runs_at) return;
  if (!apply_frequency(clock, rate)) {
    // Forgetting the request makes the next pass try again even for the same rate. applied_rate_
    // keeps the last accepted value, so gain and debt are still reckoned with it.
    requested_.reset();
    return;
  }
  requested_ = runs_at;
  applied_rate_ = runs_at;
  applied_frequency_ = commanded_;
}

void SyncLoop::schedule_slew_end(velk_platform::MonoTime now) {
  slew_end_.reset();
  if (!slewing_) return;
  // Both values have the same sign while the slew is under way: 5 ms left at 500 ppm takes 10 s. A
  // zero rate gives infinity or NaN and an overshoot a negative time; the check below then sets no
  // end.
  const double left = phase_left_ / (commanded_ - frequency());  // seconds
  if (!(left >= 0) || !std::isfinite(left)) return;
  slew_end_ = now + std::chrono::duration_cast<velk_platform::MonoTime::duration>(
                        std::chrono::duration<double>(left));
}

void SyncLoop::lose_sync(std::size_t candidates) {
  if (in_sync_) {
    VELK_WARN(kSyncTarget, "lost synchronization: no majority of sources agree",
              log::field("candidates", candidates));
  }
  in_sync_ = false;
  previous_peer_.reset();
  survivors_.clear();
  double rate = 0;
  if (discipline_) {
    // The clock goes back to the frequency estimate, and the served correction goes on
    // following what the clock will then do.
    commanded_ = frequency();
    slewing_ = false;
    drive_clock();
    rate = served_rate();
  }
  unsynchronize(*system_, local_clock_, rate);
  const SystemState snap = system_->snapshot();
  slew_end_.reset();
  status_->update(std::nullopt, snap.slew_offset, discipline_status(), snap.synchronized);
}

std::vector<SyncLoop::Record> SyncLoop::read_sources(velk_platform::MonoTime now) const {
  const double t = filter_time(now);
  std::vector<Record> records(sources_.size());
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    sources_[i]->with_status([&](SourceStatus& s) {
      if (s.filter.empty()) return;
      Record& rec = records[i];
      rec.usable = !s.denied && !s.unsynchronized && s.reach != 0;
      rec.answering = (s.reach & 0b11) != 0;
      rec.failing = (s.reach & 1) == 0;
      rec.first = s.first();
      rec.sums = s.filter.fit_sums(rec.first);
      rec.newest = s.filter.time(s.filter.size() - 1);
      rec.latest = s.filter.samples().back();
      rec.settled = s.filter.size() >= kFirstSamples || t - s.filter.time(0) >= kFirstSamplesWait;
      rec.age = s.last_sample_at ? seconds_of(now - *s.last_sample_at)
                                 : std::numeric_limits<double>::infinity();
    });
  }
  return records;
}

SyncLoop::RateFit SyncLoop::estimate_rate(const std::vector<Record>& records) {
  // The servers that agreed on the last pass (before any agreement, every usable one): a
  // falseticker's offsets may run at a rate of their own.
  std::vector<velk_core::FitSums> windows;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool agreed = survivors_.empty() ||
                        std::find(survivors_.begin(), survivors_.end(), i) != survivors_.end();
    if (records[i].usable && agreed) windows.push_back(records[i].sums);
  }
  windows = agreeing_windows(std::move(windows));
  constexpr double kMax = velk_core::Discipline::kMaxFrequency;
  // Whether the samples bound how far the held offsets may have moved.
  bool bounded = false;
  RateFit result;
  if (const auto fit = velk_core::common_trend(windows)) {
    // Over a short span a fit's error is itself uncertain: a few samples say little about their
    // own scatter, and one of them held up on its way bends the line.
    const bool long_enough = fit->span >= kMinTrendSpan;
    bounded = true;
    result.measured = long_enough;
    if (fit->clear()) {
      // A clear slope is the rate. Until its span is long enough, the offsets carried along it
      // weigh as if the whole rate were unknown.
      rate_ = std::clamp(fit->slope, -kMax, kMax);
      rate_error_ = long_enough ? fit->error : std::fabs(fit->slope) + fit->error;
    } else if (rate_ && std::fabs(*rate_ - fit->slope) <= 3.0 * fit->error) {
      // What the discipline's own frequency changes moved the rate by is still borne out.
      rate_error_ = fit->error;
    } else if (long_enough) {
      // No clear rate: the offsets may have moved as far as the fit allows, the clock's
      // unmeasured drift included.
      rate_.reset();
      rate_error_ = std::fabs(fit->slope) + fit->error;
    } else {
      rate_.reset();
      rate_error_ = kAgeGrowth;
      bounded = false;
    }
  } else if (!rate_) {
    rate_error_ = kAgeGrowth;
  }
  rate_error_ = std::clamp(rate_error_, kMinRateError, kMax);
  // Before its first estimate the clock may drift by as much as the discipline can correct, and
  // servers whose samples were taken apart in time differ by that much: unless the samples
  // bound it, agreement allows for all of it.
  const bool unmeasured = discipline_ && !discipline_->discipline.locked && !rate_;
  result.spread = unmeasured && !bounded ? kMax : rate_error_;
  const double rate = rate_.value_or(0);
  for (const auto& source : sources_) {
    source->with_status([&](SourceStatus& s) {
      s.rate = rate;
      s.rate_error = rate_error_;
    });
  }
  return result;
}

bool SyncLoop::find_moves(std::vector<Record>& records, double spread) {
  const double rate = rate_.value_or(0);
  bool any = false;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    Record& rec = records[i];
    if (!rec.usable) continue;
    sources_[i]->with_status([&](SourceStatus& s) {
      const std::size_t last = s.filter.size() - 1;
      if (last <= rec.first) return;
      // What the earlier samples say the server reads when its newest was taken, and how far
      // that may be from the newest: both samples' own reach, the scatter of the earlier ones
      // and what the rate's uncertainty allows over the time between.
      const double at = s.filter.time(last);
      const auto earlier = s.filter.pick(at, s.rate_error, rec.first, last);
      if (!earlier) return;
      const velk_core::Sample& newest = s.filter.samples()[last];
      const double apart = newest.offset - s.filter.offset_at(*earlier, at, rate);
      const double allowed = newest.reach() + s.filter.samples()[*earlier].reach() +
                             s.filter.jitter_around(*earlier, rate, rec.first, last) +
                             spread * (at - s.filter.time(*earlier));
      if (!(std::fabs(apart) > allowed)) return;
      s.since = at;
      rec.first = last;
      rec.sums = s.filter.fit_sums(last);
      any = true;
      VELK_DEBUG(kSyncTarget, "source changed; its earlier samples no longer count",
                 log::display("addr", sources_[i]->address), log::field("by", apart));
    });
  }
  return any;
}

std::vector<velk_core::Candidate> SyncLoop::candidates(velk_platform::MonoTime now,
                                                       std::vector<Record>& records,
                                                       double spread) const {
  const double rate = rate_.value_or(0);
  std::vector<velk_core::Candidate> out;
  double youngest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    Record& rec = records[i];
    if (!rec.usable) continue;
    sources_[i]->with_status([&](SourceStatus& s) {
      const auto pick = s.chosen(now);
      if (!pick) return;
      rec.taken = s.filter.time(*pick);
      youngest = std::max(youngest, rec.taken);
      double jitter = s.filter.jitter_around(*pick, rate, rec.first);
      if (std::isnan(jitter) || jitter < kMinJitter) jitter = kMinJitter;
      const auto& b = s.filter.samples()[*pick];
      double root_distance = b.reach() + jitter;
      // A source whose latest poll gave nothing (a timeout, a kiss) is older news than the ones
      // that answered: its distance grows with the age of its newest sample at the rate any
      // clock may be off by, so it weighs less and less in the combination.
      if (rec.failing) root_distance += kAgeGrowth * rec.age;
      // The sample's offset carried to the present.
      out.push_back(velk_core::Candidate{i, s.offset_now(*pick, now), root_distance, jitter,
                                         b.stratum, rec.answering});
    });
  }
  // How far that carry may be off. An error of the rate moves every carried offset by its age,
  // so what separates two servers is the difference of their samples' ages, wherever in time they
  // are compared; they are compared midway between the oldest and the youngest sample, where no
  // carry is longer than half that span. (Compared at the youngest, a fresh narrow interval would
  // have to hold the midpoint of an old sample however far its rate allows it to be off.)
  double oldest = youngest;
  for (const velk_core::Candidate& c : out) oldest = std::min(oldest, records[c.id].taken);
  const double middle = 0.5 * (oldest + youngest);
  for (velk_core::Candidate& c : out) {
    c.root_distance += spread * std::fabs(records[c.id].taken - middle);
  }
  return out;
}

void SyncLoop::pass() {
  const auto now = velk_platform::mono_now();
  if (deadline_) {
    if (!ready(now)) return;
    deadline_.reset();
  }
  const double t = filter_time(now);
  if (discipline_) correct_offsets(t);

  std::vector<Record> records = read_sources(now);
  const auto estimate = std::pair{rate_, rate_error_};
  RateFit fit = estimate_rate(records);
  if (find_moves(records, fit.spread)) {
    // The rate again without the samples that no longer stand for their servers.
    std::tie(rate_, rate_error_) = estimate;
    fit = estimate_rate(records);
  }
  const auto selected =
      velk_core::select_sources(candidates(now, records, fit.spread), previous_peer_);
  if (!selected) {
    lose_sync(std::count_if(records.begin(), records.end(), [](const Record& r) { return r.usable; }));
    return;
  }
  const velk_core::SelectionResult& r = *selected;
  const std::uint64_t p = r.system_peer;
  const Record& rec = records[p];
  // Leap indicator, stratum and root values are what the server said last, not what it said
  // when its chosen sample was taken: a leap warning or its end is passed on at once.
  const velk_core::Sample latest = *rec.latest;
  const SourceState& peer = *sources_[p];

  SystemState next;
  next.leap = latest.leap;
  next.stratum = static_cast<std::uint8_t>(std::min<int>(latest.stratum + 1, kMaxStratum));
  next.reference_id = reference_id(peer.address.ip());
  next.root_delay = latest.delay + latest.root_delay;
  next.root_dispersion = latest.root_dispersion + r.jitter + kAgeGrowth * rec.age;
  next.slew_offset = r.offset;
  next.slew_rate = 0;
  next.base_time = velk_core::ntp_now();
  next.reference_time = velk_core::ntp_add_seconds(next.base_time, r.offset);
  next.synchronized = true;

  // A new system peer, or a sample of any survivor that the served correction has not seen yet,
  // changes the combination.
  double newest = -std::numeric_limits<double>::infinity();
  for (const std::uint64_t id : r.survivors) newest = std::max(newest, records[id].newest);
  const bool fresh = previous_peer_ != p || !in_sync_ || newest > based_at_;

  if (previous_peer_ != p || !in_sync_) {
    VELK_INFO(kSyncTarget, "synchronized", log::display("peer", peer.address),
              log::text("name", peer.name), log::field("stratum", next.stratum),
              log::text("offset", signed_seconds(r.offset)),
              log::text("jitter", plain_seconds(r.jitter)),
              log::field("survivors", r.survivors.size()),
              log::field("falsetickers", r.falsetickers.size()));
  }
  for (const std::uint64_t id : r.falsetickers) {
    VELK_DEBUG(kSyncTarget, "falseticker", log::display("addr", sources_[id]->address));
  }
  previous_peer_ = p;
  in_sync_ = true;
  survivors_ = r.survivors;

  if (discipline_) {
    // The newest answer the combined offset stands for: carried along a rate, the peer's newest
    // (while its latest poll gave nothing, any survivor's); without one, its chosen sample's.
    const auto fed_from = [&](bool carried) {
      return carried ? (rec.failing ? newest : rec.newest) : rec.taken;
    };
    const bool starting = discipline_->discipline.state.kind == velk_core::DisciplineState::Starting;
    if (starting && !rec.settled && !(std::fabs(r.offset) > discipline_->discipline.step_threshold)) {
      // One answer delayed on its way (a busy start) would spoil the whole frequency
      // measurement: unless the clock is to be stepped, the discipline starts from the best of
      // the first answers, and until then the served time follows the newest.
      based_at_ = t;
    } else if (const bool carried = rate_ || fit.measured;
               !fed_at_ || fed_from(carried) > *fed_at_) {
      // Each answer of the peer reaches the discipline once. Carried along a measured rate (or
      // one the samples bound near zero), the combined offset is the one at this pass, whichever
      // of the peer's samples stands for it; and while the peer's latest poll gave nothing, a
      // fresh answer of any other survivor changes that offset and reaches the discipline in its
      // place, so a peer that has stopped answering does not leave the clock unsteered. Without
      // such a rate, only a new chosen sample of the peer says something new, as of when it was
      // taken.
      fed_at_ = fed_from(carried);
      based_at_ = t;
      discipline_update(r, carried ? t : rec.taken, next);
    } else {
      end_slew_if_done();
      if (fresh) {
        based_at_ = t;
      } else {
        carry_forward(next);
      }
    }
    drive_clock();
    next.slew_rate = served_rate();
    schedule_slew_end(now);
  }

  VELK_DEBUG(kSyncTarget, "system update", log::field("offset", r.offset),
             log::field("jitter", r.jitter), log::field("rate", next.slew_rate),
             log::field("rate_error", rate_error_), log::field("peer_sample_age", t - rec.taken));
  status_->update(r, r.offset, discipline_status(), true);
  system_->publish(next);
}

void SyncLoop::carry_forward(SystemState& next) const {
  const SystemState before = system_->snapshot();
  next.reference_time = before.reference_time;
  next.slew_offset = before.correction_at(next.base_time);
}

void SyncLoop::end_slew_if_done() {
  // The phase correction has removed the offset it was given: the clock goes back to the
  // frequency estimate alone instead of carrying the correction on past zero.
  if (slewing_ && !(phase_left_ / (commanded_ - frequency()) > kSlewEndSlack)) {
    slewing_ = false;
    commanded_ = frequency();
  }
}

void SyncLoop::discipline_update(const velk_core::SelectionResult& r, double taken,
                                 SystemState& next) {
  auto& [discipline, clock] = *discipline_;
  // The discipline's time is that of the measurement, so its frequency measurement and loop
  // divide by the real interval between samples, however late a pass comes; its offset is the
  // one an exactly running clock would show.
  const double t = taken - filter_time(started_at_);
  // Kept so that a step the clock refuses leaves the discipline as it was: otherwise it would
  // count the step as made, never step again and measure its frequency from a wrong offset.
  const velk_core::Discipline before = discipline;
  const velk_core::Correction correction = discipline.update(t, r.offset + debt_);
  // A new frequency estimate changes what the held offsets mean: re-express them for it, and
  // take from the rate they still change at what the new estimate now accounts for. A change
  // of the locked loop is no measurement: the clock's rate error is what it was, so the rate
  // takes the whole change even when none was measured yet, and the served time does not follow
  // the loop's deliberate excursion. The change at lock is the measured frequency error itself.
  if (const double delta = discipline.frequency - before.frequency;
      delta != 0 && !correction.is_step()) {
    for (const auto& source : sources_) {
      source->with_status([&](SourceStatus& s) { s.filter.reframe(delta); });
    }
    if (rate_) {
      *rate_ -= delta;
    } else if (before.state.kind == velk_core::DisciplineState::Locked) {
      rate_ = -delta;
    }
  }

  if (const auto* slew = correction.slew()) {
    commanded_ = slew->rate;
    slewing_ = slew->phase != 0;
    phase_left_ = r.offset + debt_;
  } else if (const auto* step = correction.step()) {
    // The debt is part of the offset the discipline saw; the clock really is r.offset away.
    const double by = step->offset - debt_;
    auto stepped = clock->step(by);
    if (stepped) {
      VELK_WARN(kSyncTarget, "stepped the system clock", log::text("offset", signed_seconds(by)));
      for (const auto& source : sources_) {
        source->with_status([](SourceStatus& s) {
          s.filter.clear();
          s.last_sample_at.reset();
          ++s.epoch;
        });
      }
      next.slew_offset = 0;
      next.base_time = velk_core::ntp_now();
      next.reference_time = next.base_time;
      commanded_ = step->frequency;
      debt_ = 0;
      rate_.reset();
      rate_error_ = kAgeGrowth;
      slewing_ = false;
      deadline_ = velk_platform::mono_now() + timing_.step_deadline;
    } else {
      VELK_ERROR(kSyncTarget, "failed to step the system clock",
                 log::text("error", display_text(stepped.error())));
      discipline = before;
    }
  }

  const bool locked = discipline.state.kind == velk_core::DisciplineState::Locked;
  if (locked) {
    const auto now = velk_platform::mono_now();
    if (!lock_reported_) {
      VELK_INFO(kSyncTarget, "frequency estimated; discipline locked",
                log::text("drift_ppm", drift_text(discipline.frequency)));
      last_status_log_ = now;
    } else if (std::chrono::duration_cast<std::chrono::seconds>(now - last_status_log_).count() >=
               kStatusLogInterval) {
      VELK_INFO(kSyncTarget, "discipline status", log::text("offset", signed_seconds(r.offset)),
                log::text("drift_ppm", drift_text(discipline.frequency)),
                log::text("jitter", plain_seconds(r.jitter)));
      last_status_log_ = now;
    }
  }
  lock_reported_ = locked;
}

velk_runtime::awaitable<void> select_sample_or_timer(velk_runtime::Notify& notify,
                                                     velk_runtime::Duration sleep) {
  co_await velk_runtime::race(notify.wait(), velk_runtime::sleep_for(sleep));
}

velk_runtime::awaitable<void> run(std::vector<SharedSource> sources,
                                  std::shared_ptr<SystemStateLock> system,
                                  std::shared_ptr<velk_runtime::Notify> sample_notify,
                                  std::optional<DisciplinePair> discipline,
                                  std::shared_ptr<StatusStore> status,
                                  velk_config::LocalClockConfig local_clock, SyncTiming timing) {
  SyncLoop loop(std::move(sources), std::move(system), std::move(discipline), std::move(status),
                local_clock, timing);
  for (;;) {
    // The wait is worked out anew each round, since a pass may have set a deadline or a slew end.
    // The pass runs whichever side finished first, and has no suspension point, so passes of this
    // loop never overlap. The notifier outlives each wait because this coroutine holds its shared
    // pointer.
    co_await select_sample_or_timer(*sample_notify, loop.sleep());
    loop.pass();
  }
}

}  // namespace velkd::sync
