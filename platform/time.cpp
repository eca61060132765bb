/*
 * Holds the atomic pointer that clock reads go through, aimed at the system and steady clocks
 * until set_time_source swaps it.
 */
#include "platform/time.hpp"

namespace velk_platform {
namespace {

class RealTimeSource final : public TimeSource {
public:
  WallTime wall_now() noexcept override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  MonoTime mono_now() noexcept override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
  }
};

RealTimeSource g_real;

}  // namespace

namespace detail {
std::atomic<TimeSource*> g_time_source{&g_real};
}

TimeSource& real_time_source() noexcept { return g_real; }

void set_time_source(TimeSource* source) noexcept {
  // Null becomes g_real, so wall_now and mono_now can follow the pointer without a check.
  detail::g_time_source.store(source != nullptr ? source : &g_real, std::memory_order_release);
}

}  // namespace velk_platform
