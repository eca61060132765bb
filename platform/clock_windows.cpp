/*
 * Controls the Windows system clock and looks at services and the machine's role. The right to set
 * the time is enabled on the process token first, since rate changes and steps depend on it. The
 * rate calls are looked up in kernel32 on first use, and their absence is reported as an error
 * instead of preventing the program from loading. Steps read the clock, compute an absolute target
 * and set that.
 */
#include <windows.h>

#include "platform/clock.hpp"

namespace velk_platform {

namespace {

// Not declared by the MinGW headers, and missing from older systems and from Wine: resolved at
// run time.
using GetAdjustmentPreciseFn = BOOL(WINAPI*)(PDWORD64, PDWORD64, PBOOL);
using SetAdjustmentPreciseFn = BOOL(WINAPI*)(DWORD64, BOOL);

// Null when the module or the export is absent; callers must test before calling.
template <class Fn>
Fn kernel32_proc(const char* name) {
  HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll");
  if (k32 == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k32, name)));
}

ClockOsError last_error() { return ClockOsError{static_cast<int>(::GetLastError()), {}}; }

// wchar_t is 16 bits on Windows. The pointer lives only as long as `s`, hence the named strings at
// the call sites.
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

}  // namespace

bool ClockOsError::permission_denied() const noexcept {
  // The second code is the one enable_clock_privilege returns when the account does not hold the
  // privilege.
  return code == ERROR_PRIVILEGE_NOT_HELD || code == ERROR_NOT_ALL_ASSIGNED;
}

std::expected<void, ClockOsError> enable_clock_privilege() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return std::unexpected(last_error());
  }
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const std::u16string name = to_wide_nul("SeSystemtimePrivilege");
  if (!::LookupPrivilegeValueW(nullptr, wide(name), &tp.Privileges[0].Luid)) {
    // Saved first, because CloseHandle may replace the thread's last error.
    const ClockOsError e = last_error();
    ::CloseHandle(token);
    return std::unexpected(e);
  }
  const BOOL ok = ::AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
  // AdjustTokenPrivileges succeeds even when it granted nothing; only the last error tells, so it
  // is read before the handle is closed.
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) return std::unexpected(last_error());  // read again after closing the token
  if (err == ERROR_NOT_ALL_ASSIGNED) return std::unexpected(ClockOsError{static_cast<int>(err), {}});
  return {};
}

std::expected<std::uint64_t, ClockOsError> clock_increment() {
  // Looked up once per process; a null result is remembered too.
  static const auto get = kernel32_proc<GetAdjustmentPreciseFn>("GetSystemTimeAdjustmentPrecise");
  if (get == nullptr) {
    return std::unexpected(ClockOsError{ERROR_CALL_NOT_IMPLEMENTED, {}});
  }
  DWORD64 adjustment = 0, increment = 0;
  BOOL disabled = FALSE;
  if (!get(&adjustment, &increment, &disabled)) return std::unexpected(last_error());
  if (increment == 0) return std::unexpected(ClockOsError{0, "OS reported a zero time increment"});
  return increment;
}

std::expected<void, ClockOsError> set_clock_adjustment(std::uint64_t adjustment, bool disabled) {
  static const auto set = kernel32_proc<SetAdjustmentPreciseFn>("SetSystemTimeAdjustmentPrecise");
  if (set == nullptr) return std::unexpected(ClockOsError{ERROR_CALL_NOT_IMPLEMENTED, {}});
  if (!set(adjustment, disabled ? TRUE : FALSE)) return std::unexpected(last_error());
  return {};
}

std::expected<void, ClockOsError> step_clock(std::int64_t delta_100ns) {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  // FILETIME is two 32-bit halves counting 100 ns units since 1601, the scale step_target expects.
  const std::int64_t now = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const auto target = step_target(now, delta_100ns);
  if (!target) return std::unexpected(ClockOsError{0, "step target before 1601"});
  const auto t = static_cast<std::uint64_t>(*target);
  FILETIME out{static_cast<DWORD>(t & 0xffffffffu), static_cast<DWORD>(t >> 32)};
  // SYSTEMTIME resolves to milliseconds, so the finer part of the target is dropped.
  SYSTEMTIME st{};
  if (!::FileTimeToSystemTime(&out, &st)) return std::unexpected(last_error());
  if (!::SetSystemTime(&st)) return std::unexpected(last_error());
  return {};
}

bool service_running(std::string_view name) {
  SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return false;
  const std::u16string wname = to_wide_nul(name);
  // Asks for the status right only. A service that does not exist gives null here and so false.
  SC_HANDLE svc = ::OpenServiceW(scm, wide(wname), SERVICE_QUERY_STATUS);
  bool running = false;
  if (svc != nullptr) {
    SERVICE_STATUS status{};
    // Starting, paused and stopping services count as not running.
    running = ::QueryServiceStatus(svc, &status) && status.dwCurrentState == SERVICE_RUNNING;
    ::CloseServiceHandle(svc);
  }
  ::CloseServiceHandle(scm);
  return running;
}

bool is_domain_controller() {
  OSVERSIONINFOEXW info{};
  // The size tells Windows that this is the extended structure; without it wProductType would not
  // be filled.
  info.dwOSVersionInfoSize = sizeof info;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  const BOOL ok = ::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  return ok && info.wProductType == VER_NT_DOMAIN_CONTROLLER;
}

}  // namespace velk_platform
