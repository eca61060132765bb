#pragma once
// The one seam through which every read of the wall clock and the monotonic clock goes.
//
// The service reads time in many places (NTP timestamps it serves, sample times, history points,
// log lines, ages and deadlines). All of them call `wall_now` / `mono_now`, so a simulated system
// clock or a test double can replace the real clocks for the whole process at once.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velk_platform {

// Nanoseconds since 1970-01-01T00:00:00Z; negative before that.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Nanoseconds since an arbitrary origin; never goes backwards.
using MonoTime = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

class TimeSource {
public:
  virtual ~TimeSource() = default;
  virtual WallTime wall_now() noexcept = 0;
  virtual MonoTime mono_now() noexcept = 0;
};

// The operating system's clocks.
TimeSource& real_time_source() noexcept;

namespace detail {
extern std::atomic<TimeSource*> g_time_source;
}

// Installs `source` as the process-wide time source (nullptr restores the real clocks). The
// caller keeps `source` alive for as long as it is installed.
void set_time_source(TimeSource* source) noexcept;

inline WallTime wall_now() noexcept {
  return detail::g_time_source.load(std::memory_order_acquire)->wall_now();
}
inline MonoTime mono_now() noexcept {
  return detail::g_time_source.load(std::memory_order_acquire)->mono_now();
}

// A hand-driven time source for tests: both clocks stand still until moved.
class ManualTimeSource final : public TimeSource {
public:
  explicit ManualTimeSource(WallTime wall = WallTime{}, MonoTime mono = MonoTime{}) noexcept
      : wall_(wall.time_since_epoch().count()), mono_(mono.time_since_epoch().count()) {}
  WallTime wall_now() noexcept override { return WallTime{std::chrono::nanoseconds{wall_.load()}}; }
  MonoTime mono_now() noexcept override { return MonoTime{std::chrono::nanoseconds{mono_.load()}}; }
  // Moves both clocks forward by `d`.
  void advance(std::chrono::nanoseconds d) noexcept {
    wall_ += d.count();
    mono_ += d.count();
  }
  // Sets the wall clock alone (a step); the monotonic clock does not move.
  void set_wall(WallTime t) noexcept { wall_ = t.time_since_epoch().count(); }

private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::int64_t> mono_;
};

// Installs a time source for the life of a scope (tests), restoring the previous one after.
class ScopedTimeSource {
public:
  explicit ScopedTimeSource(TimeSource& source) noexcept
      : previous_(detail::g_time_source.load()) {
    set_time_source(&source);
  }
  ~ScopedTimeSource() { set_time_source(previous_); }
  ScopedTimeSource(const ScopedTimeSource&) = delete;
  ScopedTimeSource& operator=(const ScopedTimeSource&) = delete;

private:
  TimeSource* previous_;
};

}  // namespace velk_platform
