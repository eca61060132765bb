/*
 * Drives a notifier, a semaphore and the interrupt wait through coroutines, on a fresh io_context
 * per test. A wait that must not complete is shown by a short with_timeout that comes back empty.
 * The cross-thread and interrupt waits get 5 s, so a lost wake-up fails the test instead of
 * hanging it.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "runtime/signal.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/async_fixture.hpp"
#include "runtime/time.hpp"

namespace velk_runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

TEST(Notify, KeepsOnePendingSignal) {
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    Notify n(co_await asio::this_coro::executor);
    n.notify();
    n.notify();  // a second signal adds nothing
    n.notify();
    co_await n.wait();  // the kept signal is received at once
    auto second = co_await with_timeout(30ms, n.wait());
    EXPECT_FALSE(second.has_value());
  }());
}

TEST(Notify, WakesAWaiterFromAnotherThread) {
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    Notify n(co_await asio::this_coro::executor);
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      n.notify();
    });
    auto got = co_await with_timeout(5s, n.wait());
    // The thread uses n by reference, and destroying a joinable std::thread would terminate the
    // program.
    t.join();
    EXPECT_TRUE(got.has_value());
  }(), 2);
}

TEST(Semaphore, TryAcquireAndWaiting) {
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    Semaphore sem(co_await asio::this_coro::executor, 2);
    auto a = sem.try_acquire();
    auto b = sem.try_acquire();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_FALSE(sem.try_acquire().has_value());
    EXPECT_EQ(sem.available(), 0u);
    a.reset();  // a permit returns when dropped
    EXPECT_EQ(sem.available(), 1u);
    auto c = co_await sem.acquire();
    EXPECT_TRUE(c);
    // b and c now hold both permits, so this can only time out.
    auto waiting = co_await with_timeout(20ms, sem.acquire());
    EXPECT_FALSE(waiting.has_value());
    // A waiter gets the permit released while it waits.
    auto ex = co_await asio::this_coro::executor;
    bool got = false;
    // The state goes in as parameters: a capturing lambda would die before its coroutine runs.
    TaskHandle t = spawn(ex, [](Semaphore& s, bool& flag) -> awaitable<void> {
      auto p = co_await s.acquire();
      flag = static_cast<bool>(p);
    }(sem, got), "waiter");
    // Lets the waiter suspend in acquire first, so that b.reset() meets a waiting task.
    co_await sleep_for(10ms);
    EXPECT_FALSE(got);
    b.reset();
    co_await t.join();
    EXPECT_TRUE(got);
    // The waiter's permit went back when its coroutine ended; c still holds the other.
    EXPECT_EQ(sem.available(), 1u);
  }());
}

TEST(CtrlC, CompletesOnInterrupt) {
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool stopped = false;
    TaskHandle t = spawn(ex, [](bool& flag) -> awaitable<void> {
      co_await ctrl_c();
      flag = true;
    }(stopped), "ctrl-c");
    // The task needs time to reach ctrl_c: SIGINT with no handler in place ends the process by
    // default.
    co_await sleep_for(20ms);
    std::raise(SIGINT);
    co_await with_timeout(5s, t.join());
    EXPECT_TRUE(stopped);
  }());
}

}  // namespace
}  // namespace velk_runtime
