#pragma once
// Timers for tasks: sleeping, time limits and periodic ticks.

#include <chrono>
#include <optional>

#include "runtime/asio.hpp"
#include "runtime/race.hpp"

namespace velk_runtime {

using Duration = std::chrono::steady_clock::duration;

awaitable<void> sleep_for(Duration d);

// Runs `op` with a time limit: its value, or nothing when `limit` passed first (then `op` is
// cancelled).
template <class T>
awaitable<std::optional<race_value_t<T>>> with_timeout(Duration limit, awaitable<T> op) {
  auto r = co_await race(std::move(op), sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// A periodic timer. The first tick is due at once; a tick that was missed (the task was busy
// past its time) is delivered at once, so the ticks catch up and the schedule keeps its phase.
class Interval {
public:
  Interval(asio::any_io_executor executor, Duration period);
  awaitable<void> tick();
  Duration period() const noexcept { return period_; }

private:
  asio::steady_timer timer_;
  Duration period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace velk_runtime
