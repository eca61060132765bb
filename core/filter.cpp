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
  // A new offset is correct as of its own time, so slew later charges it only for the time after
  // that.
  corrected_[size_] = time;
  ++size_;
}

std::size_t ClockFilter::least_delay() const noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < size_; ++i) {
    // The strict comparison lets the older of two equal delays stay.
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

std::optional<std::size_t> ClockFilter::pick(double now, double age_growth, std::size_t first,
                                             std::size_t end) const noexcept {
  end = clip(end);
  if (first >= end) {
    return std::nullopt;
  }
  auto distance = [&](std::size_t i) {
    return samples_[i].reach() + age_growth * std::max(0.0, now - times_[i]);
  };
  std::size_t best = first;
  double best_distance = distance(first);
  for (std::size_t i = first + 1; i < end; ++i) {
    const double d = distance(i);
    if (total_order_less(d, best_distance)) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

double ClockFilter::jitter_around(std::size_t index, double rate, std::size_t first,
                                  std::size_t end) const noexcept {
  end = clip(end);
  if (end < first + 2) {
    return 0.0;
  }
  const double at = times_[index];
  const double theta0 = samples_[index].offset;
  double sum = 0.0;
  for (std::size_t i = first; i < end; ++i) {
    const double d = offset_at(i, at, rate) - theta0;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(end - first - 1));
}

std::size_t ClockFilter::first_from(double time) const noexcept {
  std::size_t i = 0;
  while (i < size_ && times_[i] < time) ++i;
  return i;
}

FitSums ClockFilter::fit_sums(std::size_t first) const noexcept {
  FitSums f;
  if (first >= size_) {
    return f;
  }
  f.n = size_ - first;
  f.span = times_[size_ - 1] - times_[first];
  // Each offset may be off by half of the delay it had beyond the least, on top of a noise of
  // its own that grows with the path.
  double least = samples_[first].delay;
  for (std::size_t i = first + 1; i < size_; ++i) least = std::min(least, samples_[i].delay);
  if (!(least >= 0.0)) least = 0.0;
  const double noise = std::max(kFitNoiseFloor, kFitNoisePerDelay * least);
  std::array<double, kWindow> w{};
  double sw = 0.0, mt = 0.0, mo = 0.0;
  for (std::size_t i = first; i < size_; ++i) {
    double extra = samples_[i].delay - least;
    if (!(extra >= 0.0)) extra = 0.0;  // a not-a-number delay weighs as the least
    const double sigma = noise + 0.5 * extra;
    w[i] = 1.0 / (sigma * sigma);
    sw += w[i];
    mt += w[i] * times_[i];
    mo += w[i] * samples_[i].offset;
  }
  // Centred on the means, so large times lose no digits.
  mt /= sw;
  mo /= sw;
  for (std::size_t i = first; i < size_; ++i) {
    const double dt = times_[i] - mt;
    const double dofs = samples_[i].offset - mo;
    f.stt += w[i] * dt * dt;
    f.sto += w[i] * dt * dofs;
    f.soo += w[i] * dofs * dofs;
  }
  return f;
}

double clear_threshold(std::size_t dof) noexcept {
  // Student t quantiles at 0.99865, and towards the normal's 3 beyond the table.
  static constexpr std::array<double, 31> kT = {
      INFINITY, 235.8, 19.21, 9.219, 6.620, 5.507, 4.904, 4.530, 4.277, 4.094, 3.957,
      3.850,    3.764, 3.694, 3.636, 3.586, 3.544, 3.507, 3.475, 3.447, 3.422, 3.400,
      3.380,    3.361, 3.345, 3.330, 3.316, 3.303, 3.291, 3.280, 3.270};
  if (dof < kT.size()) return kT[dof];
  if (dof < 60) return 3.270 - 0.140 * static_cast<double>(dof - 30) / 30.0;
  if (dof < 1000) return 3.130 - 0.130 * static_cast<double>(dof - 60) / 940.0;
  return 3.0;
}

bool Trend::clear() const noexcept {
  const double t = clear_threshold(dof);
  return slope * slope >= t * t * error * error;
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
  const std::size_t dof = points - levels - 1;
  const double residuals = std::max(0.0, soo - slope * sto);
  const double variance = residuals / static_cast<double>(dof) / stt;
  return Trend{slope, std::sqrt(variance), span, dof};
}

void ClockFilter::slew(double now, double rate) noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    // Moving corrected_ forward with each correction keeps a second call from charging the same
    // interval twice; a now that is not later changes nothing. At a rate of 1e-5, 100 s lower the
    // offset by 0.001.
    if (now > corrected_[i]) {
      samples_[i].offset -= rate * (now - corrected_[i]);
      corrected_[i] = now;
    }
  }
}

void ClockFilter::reframe(double delta) noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    // Only the interval that slew has already covered is adjusted, so a sample not yet slewed
    // stays as it is. A delta of 1e-6 over 200 corrected seconds adds 0.0002.
    samples_[i].offset += delta * (corrected_[i] - times_[i]);
  }
}

}  // namespace velk_core
