#pragma once
// Control of the operating system's clock: the right to set it, its nominal adjustment, its rate
// and steps, and a look at other services that may be steering it.
//
// Windows: SeSystemtimePrivilege, Get/SetSystemTimeAdjustmentPrecise (resolved at run time, as
// older systems and Wine lack them), GetSystemTimePreciseAsFileTime, SetSystemTime.
// POSIX: CAP_SYS_TIME and clock_adjtime (ADJ_FREQUENCY for the rate, ADJ_SETOFFSET for steps). The
// POSIX "adjustment" is expressed like the Windows one, as clock units per nominal increment, with
// an increment of 10^9 (nanoseconds per second).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_platform {

// A failed clock call: an operating-system error number, or (number 0) a message of our own.
struct ClockOsError {
  int code = 0;
  std::string message;
  // The error means the process lacks the right to set the clock.
  bool permission_denied() const noexcept;
};

// Enables the right to set the system time for this process.
std::expected<void, ClockOsError> enable_clock_privilege();
// The nominal clock increment (never 0 on success).
std::expected<std::uint64_t, ClockOsError> clock_increment();
// Applies `adjustment` (in the units of `clock_increment`) as the clock's rate, or with
// `disabled` hands the rate back to the operating system.
std::expected<void, ClockOsError> set_clock_adjustment(std::uint64_t adjustment, bool disabled);
// Moves the clock by `delta` hundred-nanosecond units.
std::expected<void, ClockOsError> step_clock(std::int64_t delta_100ns);

// The target of a step from `now` (100 ns units since 1601-01-01) by `delta`: nothing when it
// would fall before 1601 (the sum saturates instead of overflowing).
std::optional<std::int64_t> step_target(std::int64_t now_100ns, std::int64_t delta_100ns) noexcept;

// True when the service `name` exists and is running; every failure gives false.
bool service_running(std::string_view name);
// True when the operating system reports that it is a domain controller.
bool is_domain_controller();
// The UTF-16 code units of `text` followed by one 0 unit.
std::u16string to_wide_nul(std::string_view text);

}  // namespace velk_platform
