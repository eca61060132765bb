#pragma once
// The clock discipline: turns the stream of combined offsets from source selection into clock
// corrections. It decides when a step is allowed, measures the clock's frequency error over a
// fixed 120-second interval, and then runs a phase-locked loop that keeps refining the
// frequency and adds a phase term proportional to the offset. Plain arithmetic: it touches no
// clock; the synchronization loop applies each `Correction`.
//
// Times are "discipline time", a monotonic scale in seconds chosen by the caller. Offsets are
// positive when the reference is ahead of the local clock; frequencies are the rate at which
// that offset grows, in seconds per second (1e-6 = 1 ppm).

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace velk_core {

// When the clock may be stepped (the `[discipline] step` setting).
enum class StepPolicy : std::uint8_t {
  Always = 0,   // whenever |offset| exceeds the threshold
  Startup = 1,  // at most once, and only before the first frequency estimate
  Never = 2,
};

// The `[discipline]` settings the discipline is built from.
struct DisciplineSettings {
  double step_threshold = 0.128;  // s
  StepPolicy step = StepPolicy::Startup;
  double time_constant = 256.0;  // s, tau
};

struct DisciplineState {
  enum Kind : std::uint8_t {
    Starting,   // no offset seen yet
    Measuring,  // measuring the frequency error since t0, from offset0
    Locked,     // the phase-locked loop runs
  };
  Kind kind = Starting;
  double t0 = 0.0;       // Measuring only: discipline time the measurement began
  double offset0 = 0.0;  // Measuring only: the offset at t0 (s)
  friend bool operator==(const DisciplineState&, const DisciplineState&) = default;
};

// "starting", "measuring drift" or "locked".
std::string_view status_text(const DisciplineState& state) noexcept;

// The discipline's answer to one offset.
struct Correction {
  // Set the clock by `offset` (forward when positive), then apply `frequency` (s/s).
  struct Step {
    double offset = 0.0;
    double frequency = 0.0;
    friend bool operator==(const Step&, const Step&) = default;
  };
  // Apply `rate` (s/s) as the frequency correction; `phase` is the part of it that corrects the
  // offset (rate minus the frequency estimate).
  struct Slew {
    double rate = 0.0;
    double phase = 0.0;
    friend bool operator==(const Slew&, const Slew&) = default;
  };
  std::variant<Step, Slew> value;

  bool is_step() const noexcept { return std::holds_alternative<Step>(value); }
  const Step* step() const noexcept { return std::get_if<Step>(&value); }
  const Slew* slew() const noexcept { return std::get_if<Slew>(&value); }
  friend bool operator==(const Correction&, const Correction&) = default;
};

struct Discipline {
  static constexpr double kMaxFrequency = 5e-4;  // 500 ppm
  static constexpr double kFreqInterval = 120.0;  // s

  std::optional<double> last_update;  // discipline time of the previous update
  DisciplineState state;
  double step_threshold = 0.128;
  double time_constant = 256.0;
  double max_frequency = kMaxFrequency;
  double freq_interval = kFreqInterval;
  StepPolicy step_policy = StepPolicy::Startup;
  double frequency = 0.0;  // current frequency estimate (s/s)
  bool stepped = false;    // a step has been ordered at least once
  bool locked = false;     // a frequency estimate has been made at least once; never cleared

  // A discipline in Starting with no update yet and a frequency of 0.
  explicit Discipline(const DisciplineSettings& settings) noexcept;

  // Feeds the combined offset (s) at discipline time `now` (s); returns the correction and
  // advances the state. `last_update` becomes `now` only after the result is computed.
  Correction update(double now, double offset) noexcept;

  // One step of the phase-locked loop (used by `update` in Locked and when a measurement ends).
  Correction pll_update(double now, double offset) noexcept;

private:
  bool should_step(double offset) const noexcept;
  Correction decide(double now, double offset) noexcept;
};

}  // namespace velk_core
