#pragma once
// The clock filter: one upstream server's window of its last 8 samples, with the best sample
// (least delay) and the filter jitter. Plain value type with no locking of its own (in the
// service each filter lives under its source's lock) and no allocation: the window is inline.
//
// Each sample also carries the time it was taken, on a monotonic scale in seconds chosen by the
// caller. The service uses it twice: a clock that is being slewed no longer has the offset an
// older sample measured, so `slew` and `reframe` keep every held offset as the clock reads now;
// and `pick` weighs a sample's age against its delay, so a sample of low delay that has grown
// old does not stand for the source for minutes.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "core/sample.hpp"

namespace velk_core {

// A straight-line fit of offsets against time: the slope (s/s), its standard error, the longest
// span of time (s) that one window of the fit covers, and the degrees of freedom left for the
// error.
struct Trend {
  double slope = 0.0;
  double error = 0.0;
  double span = 0.0;
  std::size_t dof = 0;
  // The slope stands out of the scatter: it is further from zero than a Student t of the fit's
  // degrees of freedom would put three standard errors of white noise. A few samples say little
  // about their own scatter, so the fewer there are the further it must be; scatter, or a single
  // jump of the offset, gives none.
  bool clear() const noexcept;
};

// How many standard errors from zero a slope fitted with `dof` degrees of freedom must be to
// stand out of white noise as surely as three standard errors of a normal distribution (two-sided
// 99.73 %): 235.8 for one, 19.2 for two, 4.90 for six, towards 3 for many.
double clear_threshold(std::size_t dof) noexcept;

// The noise of an offset that no extra delay explains: a part of the least delay, at least a
// microsecond (clock readings, the scheduling of the ends).
inline constexpr double kFitNoiseFloor = 1e-6;     // s
inline constexpr double kFitNoisePerDelay = 0.25;  // of the least delay in the window

// The weighted sums a least-squares line through one window needs, centred on the window's
// weighted means. Each sample weighs by how much of its offset its delay can explain: an offset
// is off by at most half of the delay it was measured with beyond the least in the window, so
// a sample held up on its way (a busy machine, a queue) weighs little.
struct FitSums {
  std::size_t n = 0;
  double span = 0.0;  // s, from the oldest sample to the newest
  double stt = 0.0;   // sum of w (t - mean t)^2
  double sto = 0.0;   // sum of w (t - mean t)(offset - mean offset)
  double soo = 0.0;   // sum of w (offset - mean offset)^2
};

// The one slope that fits several windows at once, each about a level of its own (every server
// has its own constant error, but the clock's rate error is common to all of them), with its
// standard error. nullopt when the samples leave no degree of freedom for the error (a window
// with three samples is the least that gives one).
std::optional<Trend> common_trend(std::span<const FitSums> windows) noexcept;

class ClockFilter {
public:
  static constexpr std::size_t kWindow = 8;

  // Adds `sample`, taken at `time`, as the newest, dropping the oldest when the window is full.
  // A window that is never aged or corrected (a one-off query) may leave the time at 0.
  void push(const Sample& sample, double time = 0.0) noexcept;

  // A copy of the sample with the least delay (IEEE 754 total order); of equal delays the older
  // one wins. nullopt when the filter is empty.
  std::optional<Sample> best() const noexcept;

  // sqrt(sum over all n samples of (offset - best offset)^2 / (n - 1)); 0 with fewer than two.
  double jitter() const noexcept;

  // The samples from `first` to before `end` are the ones a caller still counts (a server that
  // changed leaves its earlier samples behind): every reading below takes such a range.
  static constexpr std::size_t kAll = kWindow;

  // The index of the sample that gives the least distance at `now`: half its delay and its
  // server's root delay, plus its server's root dispersion, plus `age_growth` for every second
  // since it was taken (the error its age may have added). Of equal distances the older wins.
  std::optional<std::size_t> pick(double now, double age_growth, std::size_t first = 0,
                                  std::size_t end = kAll) const noexcept;
  // The filter jitter around sample `index` instead of the best one. With a `rate` (s/s), the
  // offset the held samples are known to change at, each offset is first carried along it to the
  // time sample `index` was taken, so the jitter is the scatter about that line.
  double jitter_around(std::size_t index, double rate = 0.0, std::size_t first = 0,
                       std::size_t end = kAll) const noexcept;
  // The offset of sample `index` carried along `rate` (s/s) from when it was taken to `now`.
  double offset_at(std::size_t index, double now, double rate) const noexcept {
    return samples_[index].offset + rate * (now - times_[index]);
  }
  // The index of the first sample taken at or after `time` (`size()` when there is none).
  std::size_t first_from(double time) const noexcept;

  // The clock has gained `rate` (s/s) on the reference since the offsets were last corrected
  // (or since each newer sample was taken): every offset becomes what it would measure at `now`.
  void slew(double now, double rate) noexcept;
  // The estimate of the clock's own rate error changed by `delta` (s/s): every offset is
  // re-expressed as if the new estimate had held since its sample was taken.
  void reframe(double delta) noexcept;

  // The sums of a least-squares line through the held offsets against the times their samples
  // were taken (for `common_trend`): its slope is how fast the offsets still change once the
  // corrections are made, that is the error of the rate the corrections assume.
  FitSums fit_sums(std::size_t first = 0) const noexcept;

  // Discards every sample (after a clock step).
  void clear() noexcept { size_ = 0; }

  // The samples, oldest first, and the time each was taken.
  std::span<const Sample> samples() const noexcept { return {samples_.data(), size_}; }
  double time(std::size_t index) const noexcept { return times_[index]; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

private:
  std::size_t least_delay() const noexcept;  // the index of the best sample; the filter is not empty
  // [first, end) clipped to the samples held.
  std::size_t clip(std::size_t end) const noexcept { return end < size_ ? end : size_; }

  std::array<Sample, kWindow> samples_{};
  std::array<double, kWindow> times_{};      // when each sample was taken
  std::array<double, kWindow> corrected_{};  // up to when its offset has been corrected
  std::size_t size_ = 0;
};

}  // namespace velk_core
