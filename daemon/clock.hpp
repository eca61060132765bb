#pragma once
// The system clock as the time service steers it: the `SystemClock` interface, its error type,
// `WindowsClock` over the platform layer, and a simulated clock for tests and trials.
//
// Which clock `WindowsClock::create` opens: on Windows the real one. On other systems the
// environment variable VELKD_CLOCK decides: "system" opens the real clock (for an operator who
// wants velkd to discipline this host), "simulated" a clock inside the process, and anything
// else (or unset) is `ClockError::Unsupported`. VELKD_CLOCK=simulated also works on Windows, so
// the test suite never touches a real clock anywhere.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/packet.hpp"
#include "platform/time.hpp"
#include "runtime/error.hpp"

namespace velkd {

struct ClockError {
  enum class Kind : std::uint8_t { Unsupported, PermissionDenied, Os };
  Kind kind = Kind::Unsupported;
  int code = 0;         // Os: the operating system's error number (0 when `message` is set)
  std::string message;  // Os: a message of our own

  static ClockError unsupported() { return {Kind::Unsupported, 0, {}}; }
  static ClockError permission_denied() { return {Kind::PermissionDenied, 0, {}}; }
  static ClockError os(int code) { return {Kind::Os, code, {}}; }
  static ClockError os(std::string message) { return {Kind::Os, 0, std::move(message)}; }
  friend bool operator==(const ClockError&, const ClockError&) = default;
};

std::string display_text(const ClockError& e);
velk_runtime::Error to_error(const ClockError& e);

// The operations through which the time service reads, steps, slews and releases the clock.
// Dropping a clock object leaves the operating system's clock as it is: only `release` hands
// the rate back.
class SystemClock {
public:
  virtual ~SystemClock() = default;
  virtual velk_core::NtpTimestamp now() = 0;
  // Moves the clock by `offset` seconds.
  virtual std::expected<void, ClockError> step(double offset) = 0;
  // Sets the frequency correction in ppm; positive makes the clock run faster.
  virtual std::expected<void, ClockError> set_frequency(double ppm) = 0;
  // Hands the clock's rate back to the operating system.
  virtual std::expected<void, ClockError> release() = 0;
  // The change in ppm of one unit of the operating system's adjustment.
  virtual double resolution() const = 0;
  // The clock's precision as a power of two (log2 seconds).
  virtual std::int8_t precision() const = 0;
};

// The adjustment per clock increment for a frequency correction: increment × (1 + ppm × 1e-6),
// to the nearest integer (halves away from zero), at least 1, saturating at 2^64 − 1. The
// operating system adds the adjustment at every clock interrupt, so a larger one runs the clock
// faster.
std::uint64_t adjustment_for(std::uint64_t increment, double ppm) noexcept;
// The frequency correction in ppm that an adjustment gives.
double ppm_of_adjustment(std::uint64_t increment, std::uint64_t adjustment) noexcept;
// A step in seconds as hundred-nanosecond units: nearest integer (halves away from zero),
// not-a-number 0, saturating.
std::int64_t step_units(double offset) noexcept;

class WindowsClock final : public SystemClock {
public:
  // Enables the right to set the clock and reads its nominal increment; on non-Windows systems
  // VELKD_CLOCK chooses the backend (see above).
  static std::expected<std::shared_ptr<SystemClock>, ClockError> create();

  velk_core::NtpTimestamp now() override;
  std::expected<void, ClockError> step(double offset) override;
  std::expected<void, ClockError> set_frequency(double ppm) override;
  std::expected<void, ClockError> release() override;
  double resolution() const override;
  std::int8_t precision() const override { return -20; }

  explicit WindowsClock(std::uint64_t increment) : increment_(increment) {}

private:
  std::uint64_t increment_;
};

// A clock inside the process: the true time (read from `truth`) plus a constant drift, the
// frequency correction applied through `set_frequency` (quantized like the Windows adjustment)
// and the steps. While it exists it is the process-wide time source, so `ntp_now`, served
// timestamps and log lines all read it.
class SimulatedClock final : public SystemClock, public velk_platform::TimeSource {
public:
  struct Settings {
    double drift_ppm = 0;                 // the clock's own rate error
    double initial_offset = 0;            // seconds added to the true time at start
    std::uint64_t increment = 156'250;    // nominal adjustment units (15.625 ms in 100 ns)
  };
  // Settings from VELKD_SIM_DRIFT_PPM and VELKD_SIM_OFFSET (seconds); unset or invalid: 0.
  static Settings settings_from_environment();

  explicit SimulatedClock(Settings settings,
                          velk_platform::TimeSource& truth = velk_platform::real_time_source());
  ~SimulatedClock() override;
  SimulatedClock(const SimulatedClock&) = delete;
  SimulatedClock& operator=(const SimulatedClock&) = delete;

  velk_core::NtpTimestamp now() override;
  std::expected<void, ClockError> step(double offset) override;
  std::expected<void, ClockError> set_frequency(double ppm) override;
  std::expected<void, ClockError> release() override;
  double resolution() const override;
  std::int8_t precision() const override { return -20; }

  velk_platform::WallTime wall_now() noexcept override;
  velk_platform::MonoTime mono_now() noexcept override;

  // The frequency correction in force (after quantization), in ppm.
  double applied_ppm() const;
  // Changes the clock's own rate error from now on (frequency wander in simulations).
  void set_drift(double ppm);
  // How far this clock is from the true time, in seconds (positive: ahead).
  double error_seconds() noexcept;

private:
  // Moves the anchor to the current true time; the caller holds `mutex_`.
  void reanchor_locked() noexcept;
  double rate_locked() const noexcept { return 1.0 + (settings_.drift_ppm + freq_ppm_) * 1e-6; }

  Settings settings_;
  velk_platform::TimeSource& truth_;
  mutable std::mutex mutex_;
  velk_platform::MonoTime anchor_true_mono_;
  std::int64_t anchor_sim_ns_;   // simulated Unix nanoseconds at the anchor
  std::int64_t anchor_true_ns_;  // true Unix nanoseconds at the anchor
  double freq_ppm_ = 0;
};

// "W32Time (Windows Time)" when the Windows Time service runs, else nothing.
std::vector<std::string> w32time_running();
// The display names of the running virtual-machine time services, in a fixed order.
std::vector<std::string> running_time_services();
bool is_domain_controller();
bool service_running(std::string_view name);

}  // namespace velkd

template <>
struct fmt::formatter<velkd::ClockError> : fmt::formatter<std::string_view> {
  auto format(const velkd::ClockError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(velkd::display_text(e), ctx);
  }
};
