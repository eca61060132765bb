#include "core/discipline.hpp"

#include <algorithm>
#include <cmath>

namespace velk_core {

namespace {
// Like std::clamp, which keeps a not-a-number value as it is.
double clamp_symmetric(double x, double limit) noexcept { return std::clamp(x, -limit, limit); }
}  // namespace

std::string_view status_text(const DisciplineState& state) noexcept {
  switch (state.kind) {
    case DisciplineState::Starting:
      return "starting";
    case DisciplineState::Measuring:
      return "measuring drift";
    case DisciplineState::Locked:
      return "locked";
  }
  return "starting";
}

Discipline::Discipline(const DisciplineSettings& settings) noexcept
    : step_threshold(settings.step_threshold),
      time_constant(settings.time_constant),
      step_policy(settings.step) {}

bool Discipline::should_step(double offset) const noexcept {
  const bool beyond = std::fabs(offset) > step_threshold;  // false for not-a-number
  switch (step_policy) {
    case StepPolicy::Always:
      return beyond;
    case StepPolicy::Startup:
      return !stepped && !locked && beyond;
    case StepPolicy::Never:
      return false;
  }
  return false;
}

Correction Discipline::update(double now, double offset) noexcept {
  Correction result = decide(now, offset);
  last_update = now;  // only now: the loop step above needs the previous update's time
  return result;
}

Correction Discipline::decide(double now, double offset) noexcept {
  if (should_step(offset)) {
    stepped = true;
    // The step removes the offset, so the new measurement starts from 0.
    state = DisciplineState{DisciplineState::Measuring, now, 0.0};
    return Correction{Correction::Step{offset, frequency}};
  }
  switch (state.kind) {
    case DisciplineState::Starting:
      state = DisciplineState{DisciplineState::Measuring, now, offset};
      return Correction{Correction::Slew{frequency, 0.0}};
    case DisciplineState::Measuring: {
      const double dt = now - state.t0;
      if (dt < freq_interval) {
        return Correction{Correction::Slew{frequency, 0.0}};
      }
      frequency = clamp_symmetric(frequency + (offset - state.offset0) / dt, max_frequency);
      state = DisciplineState{DisciplineState::Locked};
      locked = true;
      // The offset built up during the measurement comes from the frequency error just
      // measured: the loop step removes it as phase but must not integrate it into the frequency
      // again, which would count that error twice.
      last_update = now;
      return pll_update(now, offset);
    }
    case DisciplineState::Locked:
      break;
  }
  return pll_update(now, offset);
}

Correction Discipline::pll_update(double now, double offset) noexcept {
  const double tau = time_constant;
  double mu = 0.0;
  if (last_update) {
    mu = std::min(std::max(now - *last_update, 0.0), 4.0 * tau);
  }
  frequency =
      clamp_symmetric(frequency + (1.0 / tau) * (1.0 / tau) * 0.25 * offset * mu, max_frequency);
  const double rate = clamp_symmetric(offset / tau + frequency, max_frequency);
  return Correction{Correction::Slew{rate, rate - frequency}};
}

}  // namespace velk_core
