#pragma once
// The clock filter: one upstream server's window of its last 8 samples, with the best sample
// (least delay) and the filter jitter. Plain value type with no locking of its own (in the
// service each filter lives under its source's lock) and no allocation: the window is inline.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "core/sample.hpp"

namespace velk_core {

class ClockFilter {
public:
  static constexpr std::size_t kWindow = 8;

  // Adds `sample` as the newest, dropping the oldest when the window is full.
  void push(const Sample& sample) noexcept;

  // A copy of the sample with the least delay (IEEE 754 total order); of equal delays the older
  // one wins. nullopt when the filter is empty.
  std::optional<Sample> best() const noexcept;

  // sqrt(sum over all n samples of (offset - best offset)^2 / (n - 1)); 0 with fewer than two.
  double jitter() const noexcept;

  // Discards every sample (after a clock step).
  void clear() noexcept { size_ = 0; }

  // The samples, oldest first.
  std::span<const Sample> samples() const noexcept { return {samples_.data(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

private:
  std::array<Sample, kWindow> samples_{};
  std::size_t size_ = 0;
};

}  // namespace velk_core
