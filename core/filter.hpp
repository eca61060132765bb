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

  // The index of the sample that gives the least distance at `now`: half its delay and its
  // server's root delay, plus its server's root dispersion, plus `age_growth` for every second
  // since it was taken (the error its age may have added). Of equal distances the older wins.
  std::optional<std::size_t> pick(double now, double age_growth) const noexcept;
  // The filter jitter around sample `index` instead of the best one.
  double jitter_around(std::size_t index) const noexcept;

  // The clock has gained `rate` (s/s) on the reference since the offsets were last corrected
  // (or since each newer sample was taken): every offset becomes what it would measure at `now`.
  void slew(double now, double rate) noexcept;
  // The estimate of the clock's own rate error changed by `delta` (s/s): every offset is
  // re-expressed as if the new estimate had held since its sample was taken.
  void reframe(double delta) noexcept;

  // The slope (s/s) of the held offsets against the times their samples were taken, fitted by
  // least squares: how fast the offset still changes once the corrections are made, that is the
  // error of the rate the corrections assume. nullopt with fewer than three samples, when they
  // span less than `min_span` seconds, or when the slope is less than three times its standard
  // error: scatter, or a single jump of the offset, is no trend.
  std::optional<double> trend(double min_span) const noexcept;

  // Discards every sample (after a clock step).
  void clear() noexcept { size_ = 0; }

  // The samples, oldest first, and the time each was taken.
  std::span<const Sample> samples() const noexcept { return {samples_.data(), size_}; }
  double time(std::size_t index) const noexcept { return times_[index]; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

private:
  std::size_t least_delay() const noexcept;  // the index of the best sample; the filter is not empty

  std::array<Sample, kWindow> samples_{};
  std::array<double, kWindow> times_{};      // when each sample was taken
  std::array<double, kWindow> corrected_{};  // up to when its offset has been corrected
  std::size_t size_ = 0;
};

}  // namespace velk_core
