#include "core/filter.hpp"

#include <algorithm>
#include <cmath>

#include "core/float_order.hpp"

namespace velk_core {

void ClockFilter::push(const Sample& sample, double time) noexcept {
  if (size_ == kWindow) {
    std::shift_left(samples_.begin(), samples_.end(), 1);
    std::shift_left(times_.begin(), times_.end(), 1);
    std::shift_left(corrected_.begin(), corrected_.end(), 1);
    --size_;
  }
  samples_[size_] = sample;
  times_[size_] = time;
  corrected_[size_] = time;
  ++size_;
}

std::size_t ClockFilter::least_delay() const noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < size_; ++i) {
    if (total_order_less(samples_[i].delay, samples_[best].delay)) {
      best = i;
    }
  }
  return best;
}

std::optional<Sample> ClockFilter::best() const noexcept {
  if (size_ == 0) {
    return std::nullopt;
  }
  return samples_[least_delay()];
}

double ClockFilter::jitter() const noexcept {
  if (size_ < 2) {
    return 0.0;
  }
  return jitter_around(least_delay());
}

std::optional<std::size_t> ClockFilter::pick(double now, double age_growth) const noexcept {
  if (size_ == 0) {
    return std::nullopt;
  }
  auto distance = [&](std::size_t i) {
    const Sample& s = samples_[i];
    return 0.5 * s.root_delay + s.root_dispersion + 0.5 * s.delay +
           age_growth * std::max(0.0, now - times_[i]);
  };
  std::size_t best = 0;
  double best_distance = distance(0);
  for (std::size_t i = 1; i < size_; ++i) {
    const double d = distance(i);
    if (total_order_less(d, best_distance)) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

double ClockFilter::jitter_around(std::size_t index, double rate) const noexcept {
  if (size_ < 2) {
    return 0.0;
  }
  const double at = times_[index];
  const double theta0 = samples_[index].offset;
  double sum = 0.0;
  for (std::size_t i = 0; i < size_; ++i) {
    const double d = offset_at(i, at, rate) - theta0;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(size_ - 1));
}

FitSums ClockFilter::fit_sums() const noexcept {
  FitSums f;
  f.n = size_;
  if (size_ == 0) {
    return f;
  }
  f.span = times_[size_ - 1] - times_[0];
  // Centred on the means, so large times lose no digits.
  double mt = 0.0, mo = 0.0;
  for (std::size_t i = 0; i < size_; ++i) {
    mt += times_[i];
    mo += samples_[i].offset;
  }
  mt /= static_cast<double>(size_);
  mo /= static_cast<double>(size_);
  for (std::size_t i = 0; i < size_; ++i) {
    const double dt = times_[i] - mt;
    const double dofs = samples_[i].offset - mo;
    f.stt += dt * dt;
    f.sto += dt * dofs;
    f.soo += dofs * dofs;
  }
  return f;
}

std::optional<Trend> common_trend(std::span<const FitSums> windows) noexcept {
  double stt = 0.0, sto = 0.0, soo = 0.0, span = 0.0;
  std::size_t points = 0, levels = 0;
  for (const FitSums& w : windows) {
    if (w.n < 2) {
      continue;  // a single sample only fixes its own level
    }
    points += w.n;
    ++levels;
    stt += w.stt;
    sto += w.sto;
    soo += w.soo;
    span = std::max(span, w.span);
  }
  // One degree of freedom for the slope, one for each level, and at least one for the error.
  if (!(stt > 0.0) || points < levels + 2) {
    return std::nullopt;
  }
  const double slope = sto / stt;
  const double residuals = std::max(0.0, soo - slope * sto);
  const double variance = residuals / static_cast<double>(points - levels - 1) / stt;
  return Trend{slope, std::sqrt(variance), span};
}

void ClockFilter::slew(double now, double rate) noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    if (now > corrected_[i]) {
      samples_[i].offset -= rate * (now - corrected_[i]);
      corrected_[i] = now;
    }
  }
}

void ClockFilter::reframe(double delta) noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    samples_[i].offset += delta * (corrected_[i] - times_[i]);
  }
}

}  // namespace velk_core
