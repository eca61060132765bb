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
// cancelled). The limit is a timer waited on directly, not a sleeping coroutine, so an `op` that
// ends in time cancels only a timer wait, which ends with an error code rather than an exception.
template <class T>
awaitable<std::optional<race_value_t<T>>> with_timeout(Duration limit, awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, value, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::race_wrap(std::move(op)), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
  }
  // The timer ended first: the limit passed, or the wait itself was cancelled (an abort).
  if (timer_ec) throw boost::system::system_error(timer_ec);
  co_return std::nullopt;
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
