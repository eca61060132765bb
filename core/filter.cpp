#include "core/filter.hpp"

#include <algorithm>
#include <cmath>

#include "core/float_order.hpp"

namespace velk_core {

void ClockFilter::push(const Sample& sample) noexcept {
  if (size_ == kWindow) {
    std::shift_left(samples_.begin(), samples_.end(), 1);
    --size_;
  }
  samples_[size_++] = sample;
}

std::optional<Sample> ClockFilter::best() const noexcept {
  if (size_ == 0) {
    return std::nullopt;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < size_; ++i) {
    if (total_order_less(samples_[i].delay, samples_[best].delay)) {
      best = i;
    }
  }
  return samples_[best];
}

double ClockFilter::jitter() const noexcept {
  if (size_ < 2) {
    return 0.0;
  }
  const double theta0 = best()->offset;
  double sum = 0.0;
  for (std::size_t i = 0; i < size_; ++i) {
    const double d = samples_[i].offset - theta0;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(size_ - 1));
}

}  // namespace velk_core
