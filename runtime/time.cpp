/*
 * Suspends the calling coroutine on steady timers, for a given span or until the next point of a
 * schedule.
 */
#include "runtime/time.hpp"

namespace velk_runtime {

awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(asio::any_io_executor executor, Duration period)
    : timer_(std::move(executor)), period_(period), next_(std::chrono::steady_clock::now()) {}

awaitable<void> Interval::tick() {
  const auto due = next_;
  // Moves on before the wait, so a wait that throws still uses up its tick.
  next_ += period_;
  if (std::chrono::steady_clock::now() < due) {
    timer_.expires_at(due);
    co_await timer_.async_wait(asio::use_awaitable);
  }
}

}  // namespace velk_runtime
