/*
 * Steers the Linux real-time clock through clock_adjtime, after a capability check that changes
 * nothing. Rates arrive as nanoseconds per nominal second and leave as the kernel's scaled ppm.
 * Steps arrive in 100 ns units, are checked against the 1601 limit and leave as seconds plus
 * nanoseconds. Failed system calls are reported by errno.
 */
#include <cerrno>
#include <cmath>
#include <ctime>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <unistd.h>

#include "platform/clock.hpp"

namespace velk_platform {

namespace {

constexpr std::uint64_t kIncrement = 1'000'000'000;  // nanoseconds per second
constexpr double kMaxPpm = 500.0;                    // the kernel's frequency limit

// Call straight after the failing call, before anything else can change errno.
ClockOsError last_error() { return ClockOsError{errno, {}}; }

}  // namespace

bool ClockOsError::permission_denied() const noexcept { return code == EPERM || code == EACCES; }

std::expected<void, ClockOsError> enable_clock_privilege() {
  // Linux has no privilege to switch on: report whether CAP_SYS_TIME is in the effective set.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface fills two 32-bit words per set, so one element would be
  // overrun.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return std::unexpected(last_error());
  if ((data[CAP_SYS_TIME / 32].effective & (1u << (CAP_SYS_TIME % 32))) == 0) {
    return std::unexpected(ClockOsError{EPERM, {}});
  }
  return {};
}

std::expected<std::uint64_t, ClockOsError> clock_increment() { return kIncrement; }

std::expected<void, ClockOsError> set_clock_adjustment(std::uint64_t adjustment, bool disabled) {
  struct timex tx {};
  tx.modes = ADJ_FREQUENCY;
  if (disabled) {
    // Zero removes the frequency correction.
    tx.freq = 0;
  } else {
    // One ppm is 1000 ns per second: an adjustment of 1,000,100,000 gives 100 ppm, so freq becomes
    // 6,553,600. Values beyond 500 ppm either way are clamped, not refused.
    double ppm = (static_cast<double>(adjustment) - static_cast<double>(kIncrement)) / 1000.0;
    ppm = std::fmax(-kMaxPpm, std::fmin(kMaxPpm, ppm));
    tx.freq = static_cast<long>(std::llround(ppm * 65536.0));  // 2^-16 ppm units
  }
  if (::clock_adjtime(CLOCK_REALTIME, &tx) < 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, ClockOsError> step_clock(std::int64_t delta_100ns) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  constexpr std::int64_t kUnixFrom1601 = 11'644'473'600LL * 10'000'000;
  const std::int64_t now_ft = (static_cast<std::int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100) +
                              kUnixFrom1601;
  if (!step_target(now_ft, delta_100ns)) {
    return std::unexpected(ClockOsError{0, "step target before 1601"});
  }
  // ADJ_SETOFFSET moves the clock relative to its own reading, atomically in the kernel.
  struct timex tx {};
  tx.modes = ADJ_SETOFFSET | ADJ_NANO;
  // The kernel wants a fraction from 0 up to one second, even for backward steps. A delta of
  // -5,000,000 (-0.5 s) divides to 0 and -5,000,000, then becomes -1 s plus 500,000,000 ns.
  std::int64_t sec = delta_100ns / 10'000'000;
  std::int64_t rem = delta_100ns % 10'000'000;
  if (rem < 0) {
    rem += 10'000'000;
    --sec;
  }
  tx.time.tv_sec = static_cast<time_t>(sec);
  tx.time.tv_usec = static_cast<suseconds_t>(rem * 100);  // nanoseconds with ADJ_NANO
  if (::clock_adjtime(CLOCK_REALTIME, &tx) < 0) return std::unexpected(last_error());
  return {};
}

// No lookup is made here, so callers see "not running" for every name.
bool service_running(std::string_view) { return false; }
bool is_domain_controller() { return false; }

}  // namespace velk_platform
