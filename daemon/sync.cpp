/*
 * Keeps the served time, and in discipline mode the system clock, in line with the selected
 * sources. Each pass brings held offsets up to the present, turns every source's chosen sample
 * into a candidate, selects a peer, feeds a new sample to the discipline or carries the running
 * correction on, then sets the clock and publishes. Elapsed time must be charged at the old rates
 * before drive_clock changes them, and the served rate is read only afterwards. Rates are seconds
 * per second inside the loop and ppm at the clock; a positive offset means the clock is behind.
 */
#include "daemon/sync.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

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

namespace {
constexpr std::array<std::uint32_t, 64> kMd5K = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
constexpr std::array<std::uint32_t, 64> kMd5S = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
    14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must be 1 to 31, since a 32-bit shift by 32 is undefined; the amounts in kMd5S run from 4 to
// 23.
constexpr std::uint32_t rotl(std::uint32_t x, std::uint32_t n) { return (x << n) | (x >> (32 - n)); }
}  // namespace

void md5_transform(std::array<std::uint32_t, 4>& state, std::span<const std::uint8_t, 64> block) {
  std::array<std::uint32_t, 16> m{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Words are read low byte first whatever the host's byte order: bytes 01 02 03 04 give
    // 0x04030201.
    m[i] = static_cast<std::uint32_t>(block[4 * i]) |
           (static_cast<std::uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(block[4 * i + 2]) << 16) |
           (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (std::uint32_t i = 0; i < 64; ++i) {
    std::uint32_t f;
    std::uint32_t g;
    // Each group of 16 steps uses every message word once, in its own order: step 17 takes word (5
    // * 17 + 1) % 16 = 6.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // Computed before the shuffle below, because it needs the old values of all four variables.
    const std::uint32_t next = b + rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding to the incoming state, instead of replacing it, chains the blocks: the next call
  // continues from this result.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) {
  std::array<std::uint32_t, 4> state = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::vector<std::uint8_t> msg(data.begin(), data.end());
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  // The marker byte and zeros fill up to 56 mod 64, leaving 8 bytes for the bit length of the
  // unpadded data. A 16-byte address becomes 16 + 1 + 39 + 8 = 64 bytes, one block; 56 bytes of
  // input already need two.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 0; i < 8; ++i) msg.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    md5_transform(state, std::span<const std::uint8_t, 64>(msg.data() + off, 64));
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(state[i] >> (8 * k));
  }
  return out;
}

velk_core::ReferenceId reference_id(const velk_config::IpAddr& address) {
  if (address.is_v4()) return address.v4_bytes();
  const auto digest = md5(address.v6_bytes());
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
  double rate = 0;
  if (discipline_) {
    // The clock goes back to the frequency estimate, and the served correction goes on
    // following what the clock will then do.
    commanded_ = frequency();
    slewing_ = false;
    // Comes before served_rate, which reads the applied_rate_ set here.
    drive_clock();
    rate = served_rate();
  }
  unsynchronize(*system_, local_clock_, rate);
  const SystemState snap = system_->snapshot();
  slew_end_.reset();
  status_->update(std::nullopt, snap.slew_offset, discipline_status(), snap.synchronized);
}

void SyncLoop::pass() {
  const auto now = velk_platform::mono_now();
  if (deadline_) {
    if (!ready(now)) return;
    deadline_.reset();
  }
  const double t = filter_time(now);
  if (discipline_) correct_offsets(t);

  std::vector<Record> records(sources_.size());
  std::vector<velk_core::Candidate> candidates;
  for (std::size_t i = 0; i < sources_.size(); ++i) {
    sources_[i]->with_status([&](SourceStatus& s) {
      Record& rec = records[i];
      const auto pick = s.chosen(now);
      // The record stays empty, but the source gives no candidate either, so the selected peer's
      // record always has the chosen and latest samples read below.
      if (!pick) return;
      rec.chosen = s.filter.samples()[*pick];
      rec.taken = s.filter.time(*pick);
      rec.latest = s.filter.samples().back();
      rec.settled = s.filter.size() >= kFirstSamples || t - s.filter.time(0) >= kFirstSamplesWait;
      rec.age = s.last_sample_at ? seconds_of(now - *s.last_sample_at)
                                 : std::numeric_limits<double>::infinity();
      if (const auto trend = s.filter.trend(kMinTrendSpan)) {
        rec.trend = std::clamp(*trend, -velk_core::Discipline::kMaxFrequency,
                               velk_core::Discipline::kMaxFrequency);
      }
      if (!s.denied && !s.unsynchronized && s.reach != 0) {
        double jitter = s.filter.jitter_around(*pick);
        // Jitter that cannot be computed, or is under a microsecond, counts as one microsecond, so
        // no candidate appears perfectly steady.
        if (std::isnan(jitter) || jitter < kMinJitter) jitter = kMinJitter;
        const auto& b = *rec.chosen;
        // A delay can hide an error of up to half its length, hence the halves. Root delay 20 ms,
        // root dispersion 5 ms, delay 10 ms and jitter 1 ms give 10 + 5 + 5 + 1 = 21 ms, before
        // the part that grows with age.
        const double root_distance =
            0.5 * b.root_delay + b.root_dispersion + 0.5 * b.delay + jitter + kAgeGrowth * rec.age;
        // The id is the position in sources_ and records; the selection's peer and falsetickers
        // are used as indexes into them.
        candidates.push_back(velk_core::Candidate{i, b.offset, root_distance, jitter, b.stratum});
      }
    });
  }

  const auto selected = velk_core::select_sources(candidates, previous_peer_);
  if (!selected) {
    lose_sync(candidates.size());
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
  // Added and capped as int, so a stratum of 255 becomes 16 instead of wrapping to 0.
  next.stratum = static_cast<std::uint8_t>(std::min<int>(latest.stratum + 1, kMaxStratum));
  next.reference_id = reference_id(peer.address.ip());
  next.root_delay = latest.delay + latest.root_delay;
  next.root_dispersion = latest.root_dispersion + r.jitter + kAgeGrowth * rec.age;
  // Without a discipline this is the whole correction: the clock is left alone and the served time
  // is shifted by the offset at once. With one, the branches below may replace it.
  next.slew_offset = r.offset;
  next.slew_rate = 0;
  next.base_time = velk_core::ntp_now();
  next.reference_time = velk_core::ntp_add_seconds(next.base_time, r.offset);
  next.synchronized = true;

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

  if (discipline_) {
    const bool starting = discipline_->discipline.state.kind == velk_core::DisciplineState::Starting;
    if (starting && !rec.settled && !(std::fabs(r.offset) > discipline_->discipline.step_threshold)) {
      // One answer delayed on its way (a busy start) would spoil the whole frequency
      // measurement: unless the clock is to be stepped, the discipline starts from the best of
      // the first answers, and until then the served time follows the newest.
      trend_ = rec.trend;
    } else if (!fed_at_ || rec.taken > *fed_at_) {
      // A sample no newer than the last one fed, such as an older one from a newly selected peer,
      // is not given to the discipline; that pass carries the running correction on.
      fed_at_ = rec.taken;
      trend_ = rec.trend;
      discipline_update(r, rec.taken, next);
    } else {
      continue_slew(next);
    }
    // The branches above only decide commanded_. The clock is set here, then the served rate
    // follows from what it accepted, and the slew's end from the phase still left.
    drive_clock();
    next.slew_rate = served_rate();
    schedule_slew_end(now);
  }

  VELK_DEBUG(kSyncTarget, "system update", log::field("offset", r.offset),
             log::field("jitter", r.jitter), log::field("rate", next.slew_rate));
  status_->update(r, r.offset, discipline_status(), true);
  system_->publish(next);
}

void SyncLoop::continue_slew(SystemState& next) {
  const SystemState before = system_->snapshot();
  // No new measurement was used, so the reference time stays, and the published correction is
  // evaluated at the new base time so the served time does not jump.
  next.reference_time = before.reference_time;
  next.slew_offset = before.correction_at(next.base_time);
  // The phase correction has removed the offset it was given: the clock goes back to the
  // frequency estimate alone instead of carrying the correction on past zero.
  if (slewing_ && !(phase_left_ / (commanded_ - frequency()) > kSlewEndSlack)) {
    // Reached with at most 1 ms of slewing left, which also covers a wake-up slightly before the
    // computed end. The negated test ends the slew on an overshoot or NaN too.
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
  // If rounding made the clock gain 44.8 microseconds, the measured offset is smaller by that
  // much; adding the debt keeps the discipline from taking it for drift.
  const velk_core::Correction correction = discipline.update(t, r.offset + debt_);
  // A new frequency estimate changes what the held offsets mean: re-express them for it, and
  // take from the trend what the new estimate now accounts for.
  if (const double delta = discipline.frequency - before.frequency;
      delta != 0 && !correction.is_step()) {
    for (const auto& source : sources_) {
      source->with_status([&](SourceStatus& s) { s.filter.reframe(delta); });
    }
    if (trend_) *trend_ -= delta;
  }

  if (const auto* slew = correction.slew()) {
    commanded_ = slew->rate;
    slewing_ = slew->phase != 0;
    // The debt is included because drive_clock pays it back separately; without it the clock would
    // end up short by that amount.
    phase_left_ = r.offset + debt_;
  } else if (const auto* step = correction.step()) {
    // The debt is part of the offset the discipline saw; the clock really is r.offset away.
    const double by = step->offset - debt_;
    auto stepped = clock->step(by);
    if (stepped) {
      VELK_WARN(kSyncTarget, "stepped the system clock", log::text("offset", signed_seconds(by)));
      // Samples from before the jump measure a clock reading that no longer holds, and would offer
      // the same offset again for correction.
      for (const auto& source : sources_) {
        source->with_status([](SourceStatus& s) {
          s.filter.clear();
          s.last_sample_at.reset();
          ++s.epoch;
        });
      }
      // The offset has just been removed from the clock, so serving it as well would apply it
      // twice. The time is read again because the earlier base_time came from the clock before the
      // step.
      next.slew_offset = 0;
      next.base_time = velk_core::ntp_now();
      next.reference_time = next.base_time;
      commanded_ = step->frequency;
      debt_ = 0;
      trend_.reset();
      slewing_ = false;
      // Puts the loop back to waiting for readiness: later passes return early, leaving the state
      // published now in force, until every source has a new sample or was denied, or the deadline
      // passes.
      deadline_ = velk_platform::mono_now() + timing_.step_deadline;
    } else {
      VELK_ERROR(kSyncTarget, "failed to step the system clock",
                 log::text("error", display_text(stepped.error())));
      // commanded_, debt_ and the filters are untouched as well, so the clock goes on as before,
      // and next still carries the full offset for the served time.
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
  // Returns to false when the discipline leaves the locked state, so the next lock is announced
  // again.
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
