#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/race.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/async_fixture.hpp"
#include "runtime/thread.hpp"
#include "runtime/time.hpp"

namespace velk_runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Never returns, so a task running it has to be ended from outside, at the sleep. A counter that
// stands still then shows that the task is gone, and one that grows shows that the loop still
// serves it.
awaitable<void> forever(std::atomic<int>& steps) {
  while (true) {
    ++steps;
    co_await sleep_for(10ms);
  }
}

TEST(Task, AbortEndsTheTaskAndJoinAwaitsIt) {
  asio::io_context ctx;
  std::atomic<int> steps{0};
  run(ctx, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskHandle t = spawn(ex, forever(steps), "forever");
    co_await sleep_for(35ms);
    EXPECT_FALSE(t.finished());
    co_await t.abort_and_join();
    EXPECT_TRUE(t.finished());
    // An abort counts as an ordinary end; failed() is for a task that threw.
    EXPECT_FALSE(t.failed());
    const int seen = steps;
    co_await sleep_for(30ms);
    EXPECT_EQ(steps, seen);  // nothing ran after the abort
    t.abort();               // aborting an ended task is harmless
    co_await t.join();       // and joining it returns at once
  }(), 4);
  // In 35 ms the task can make about four rounds (at 0, 10, 20 and 30 ms); asking for only 2
  // leaves room for a slow machine.
  EXPECT_GE(steps, 2);
}

TEST(Task, AnExceptionEndsOnlyThatTaskAndIsLogged) {
  auto sink = std::make_shared<log::MemorySink>();
  log::install(log::Subscriber{log::Filter::of(log::Level::Info), sink, false});
  asio::io_context ctx;
  std::atomic<int> steps{0};
  run(ctx, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskHandle bad = spawn(ex, []() -> awaitable<void> {
      co_await sleep_for(5ms);
      throw std::runtime_error("boom");
    }(), "bad");
    TaskHandle good = spawn(ex, forever(steps), "good");
    // The join returns normally although the task threw: the exception shows in failed() and in
    // the log, and is not rethrown here.
    co_await bad.join();
    EXPECT_TRUE(bad.failed());
    const int before = steps;
    co_await sleep_for(40ms);
    EXPECT_GT(steps, before);
    co_await good.abort_and_join();
  }(), 2);
  log::uninstall();
  // The test holds its own shared pointer to the sink, so the lines can still be read after the
  // subscriber is gone.
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR velk_runtime: task failed task=\"bad\" error=\"boom\""),
            std::string::npos)
      << lines[0];
}

// Tasks without a handle, on a loop of one thread: they run there to their end, and one that
// throws is logged by name like any other task.
TEST(Task, UnjoinedTasksRunOnTheirLoopAndTheirFailuresAreLogged) {
  auto sink = std::make_shared<log::MemorySink>();
  log::install(log::Subscriber{log::Filter::of(log::Level::Info), sink, false});
  // Both promises must outlive the loop: the tasks hold references to them and there is no handle
  // to join. The end of the inner block joins the loop's thread before they go away.
  std::promise<std::thread::id> ran;
  std::promise<void> failed;
  {
    DedicatedThread loop;
    spawn_unjoined(loop.executor(), [](std::promise<std::thread::id>& p) -> awaitable<void> {
      co_await sleep_for(5ms);
      p.set_value(std::this_thread::get_id());
    }(ran), "fine");
    spawn_unjoined(loop.executor(), [](std::promise<void>& p) -> awaitable<void> {
      co_await sleep_for(5ms);
      p.set_value();
      throw std::runtime_error("boom");
    }(failed), "unjoined");
    const std::thread::id where = ran.get_future().get();
    EXPECT_NE(where, std::this_thread::get_id());
    failed.get_future().get();
    // The promise is set before the throw, so the log line may still be on its way. This polls for
    // up to 200 x 10 ms = 2 s inside the block, because leaving it stops the loop and drops
    // unfinished tasks.
    for (int i = 0; i < 200 && sink->lines().empty(); ++i) std::this_thread::sleep_for(10ms);
  }
  log::uninstall();
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR velk_runtime: task failed task=\"unjoined\" error=\"boom\""),
            std::string::npos)
      << lines[0];
}

// Tasks of a group on two loops, each holding a permit of a semaphore of the first loop: end()
// aborts them on their own loops and returns once every frame is gone with its permit, with
// nothing logged; a task that ended by itself before is no matter, and one started after end()
// is dropped at once, never run.
TEST(TaskGroup, EndAbortsEveryTaskAndWaitsForItsFrame) {
  auto sink = std::make_shared<log::MemorySink>();
  log::install(log::Subscriber{log::Filter::of(log::Level::Trace), sink, false});
  {
    DedicatedThread first;
    DedicatedThread second;
    Semaphore permits(first.executor(), 5);
    std::atomic<int> started{0};
    const auto holding = [&](std::chrono::milliseconds wait) {
      return [](Semaphore::Permit, std::atomic<int>& s, std::chrono::milliseconds w)
                 -> awaitable<void> {
        ++s;
        co_await sleep_for(w);
      }(std::move(*permits.try_acquire()), started, wait);
    };
    TaskGroup group;
    group.spawn(first.executor(), holding(0ms), "quick");
    for (int i = 0; i < 4; ++i) {
      group.spawn(i % 2 == 0 ? first.executor() : second.executor(), holding(1h), "held");
    }
    while (started < 5 || permits.available() != 1) std::this_thread::sleep_for(1ms);
    group.end();
    EXPECT_EQ(permits.available(), 5u);
    group.spawn(second.executor(), holding(0ms), "late");
    EXPECT_EQ(permits.available(), 5u);
    EXPECT_EQ(started, 5);
  }
  log::uninstall();
  EXPECT_TRUE(sink->lines().empty()) << sink->lines().front();
}

// An operation whose completion fails before it can resume its waiter, as a read whose body
// cannot grow when memory runs out: the exception leaves the handler for the event loop.
template <class Token>
auto async_failing(asio::any_io_executor ex, Token&& token) {
  // With use_awaitable the handler owns the suspended coroutine, so destroying it uncalled
  // destroys the coroutine's frame instead of resuming it.
  return asio::async_initiate<Token, void()>(
      [ex](auto handler) {
        // The waiter's handler goes down with the exception, never called.
        asio::post(ex, [h = std::move(handler)] { throw std::bad_alloc(); });
      },
      token);
}

TEST(Task, AFailingOperationEndsItsTaskAndTheLoopGoesOn) {
  auto sink = std::make_shared<log::MemorySink>();
  log::install(log::Subscriber{log::Filter::of(log::Level::Info), sink, false});
  asio::io_context ctx;
  Semaphore permits(ctx.get_executor(), 1);
  std::atomic<int> steps{0};
  std::atomic<bool> done{false};
  // The lambda itself is passed, not the awaitable from calling it, so co_spawn keeps the closure
  // alive as long as its coroutine.
  asio::co_spawn(ctx, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskHandle failing = spawn(ex, []([[maybe_unused]] Semaphore::Permit held) -> awaitable<void> {
      co_await async_failing(co_await asio::this_coro::executor, asio::use_awaitable);
    }(std::move(*permits.try_acquire())), "failing");
    TaskHandle good = spawn(ex, forever(steps), "good");
    // The failed task ends (its join does not hang), dropping what it held.
    co_await failing.join();
    EXPECT_TRUE(failing.failed());
    // The only permit was moved into the failing task's parameter, so getting it back proves that
    // the task's frame was destroyed.
    EXPECT_TRUE(permits.try_acquire().has_value());
    const int before = steps;
    co_await sleep_for(40ms);
    EXPECT_GT(steps, before);
    co_await good.abort_and_join();
    EXPECT_FALSE(good.failed());
    done = true;
  }, asio::detached);
  // Two threads serve the loop, and the one that meets the bad_alloc has to carry on in
  // run_context. Both return once the coroutines have ended and no work is left.
  std::thread other([&] { run_context(ctx); });
  run_context(ctx);
  other.join();
  log::uninstall();
  // The coroutine is detached, so a body cut short would skip its remaining checks unnoticed; done
  // is set on its last line.
  EXPECT_TRUE(done);
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The record says "handler failed", not "task failed": the exception was thrown in the posted
  // function, outside the coroutine.
  EXPECT_NE(lines[0].find("ERROR velk_runtime: handler failed error=\"std::bad_alloc\""),
            std::string::npos)
      << lines[0];
}

TEST(DedicatedThread, AFailingHandlerLeavesTheThreadServing) {
  auto sink = std::make_shared<log::MemorySink>();
  log::install(log::Subscriber{log::Filter::of(log::Level::Info), sink, false});
  {
    DedicatedThread thread;
    std::promise<std::thread::id> ran;
    // One thread runs posted handlers in order, so the second gets its turn only after the first
    // has thrown.
    asio::post(thread.executor(), [] { throw std::runtime_error("broken handler"); });
    asio::post(thread.executor(), [&] { ran.set_value(std::this_thread::get_id()); });
    auto served = ran.get_future();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_NE(served.get(), std::this_thread::get_id());
  }
  log::uninstall();
  ASSERT_EQ(sink->lines().size(), 1u);
  EXPECT_NE(sink->lines()[0].find("handler failed error=\"broken handler\""), std::string::npos);
}

TEST(Task, AbortingAWaitOnANotificationOrSemaphoreIsNoFailure) {
  auto sink = std::make_shared<log::MemorySink>();
  log::install(log::Subscriber{log::Filter::of(log::Level::Trace), sink, false});
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Never notified, and a semaphore with no permits: both waits can end only through the abort.
    Notify never(ex);
    Semaphore none(ex, 0);
    TaskHandle a = spawn(ex, [](Notify& n) -> awaitable<void> { co_await n.wait(); }(never), "a");
    TaskHandle b = spawn(ex, [](Semaphore& s) -> awaitable<void> { co_await s.acquire(); }(none), "b");
    co_await sleep_for(10ms);
    co_await a.abort_and_join();
    co_await b.abort_and_join();
    EXPECT_FALSE(a.failed());
    EXPECT_FALSE(b.failed());
  }());
  log::uninstall();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(sink->lines().empty()) << sink->lines().front();
}

TEST(Race, TheFirstToFinishWinsAndTheOtherIsCancelled) {
  asio::io_context ctx;
  bool slow_finished = false;
  // The variant's index names the winner by position, and a side that returns void is represented
  // by std::monostate.
  auto r = run(ctx, [&]() -> awaitable<std::variant<int, std::monostate>> {
    co_return co_await race(
        []() -> awaitable<int> {
          co_await sleep_for(5ms);
          co_return 42;
        }(),
        [&]() -> awaitable<void> {
          co_await sleep_for(5s);
          slow_finished = true;
        }());
  }());
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 42);
  EXPECT_FALSE(slow_finished);
}

TEST(Race, StartsWithEitherSideAtRandom) {
  // Two sides that are ready at once: the one started first wins, and each must get its turn.
  asio::io_context ctx;
  int first = 0;
  // A fair start gives a mean of 200 and a standard deviation of sqrt(400 x 0.5 x 0.5) = 10, so
  // the bounds lie 8 deviations out. Starting the same side each time would give 0 or 400.
  constexpr int kRounds = 400;
  run(ctx, [&]() -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await race([]() -> awaitable<int> { co_return 1; }(),
                             []() -> awaitable<int> { co_return 2; }());
      if (r.index() == 0) ++first;
    }
  }());
  // A fair coin lands outside 120..280 of 400 with a probability below 1e-15.
  EXPECT_GT(first, 120);
  EXPECT_LT(first, 280);
}

TEST(Race, TimeoutGivesNothingWhenTheLimitPasses) {
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    auto slow = co_await with_timeout(10ms, []() -> awaitable<int> {
      co_await sleep_for(10s);
      co_return 1;
    }());
    EXPECT_FALSE(slow.has_value());
    auto quick = co_await with_timeout(10s, []() -> awaitable<int> { co_return 7; }());
    EXPECT_EQ(quick, std::optional<int>(7));
  }());
}

TEST(Interval, FirstTickAtOnceAndMissedTicksCatchUp) {
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    Interval iv(co_await asio::this_coro::executor, 100ms);
    const auto start = std::chrono::steady_clock::now();
    co_await iv.tick();  // due at once
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
    // Blocks the thread instead of awaiting, so the loop cannot serve the timer while the ticks
    // fall due.
    std::this_thread::sleep_for(350ms);  // busy past three more ticks (at 100, 200, 300 ms)
    const auto busy_end = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) co_await iv.tick();
    EXPECT_LT(std::chrono::steady_clock::now() - busy_end, 50ms);  // delivered at once
    co_await iv.tick();  // the tick at 400 ms keeps the schedule's phase
    const auto waited = std::chrono::steady_clock::now() - start;
    // The bound is a little under 400 ms because start is read after the interval is built.
    EXPECT_GE(waited, 395ms);
    EXPECT_LT(waited, 480ms);
  }());
}

TEST(Blocking, RunsOnThePoolAndReturnsValueOrException) {
  asio::io_context ctx;
  run(ctx, []() -> awaitable<void> {
    const auto caller = std::this_thread::get_id();
    std::thread::id worker;
    const int v = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return 5;
    });
    EXPECT_EQ(v, 5);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);  // resumed on its own executor
    bool threw = false;
    try {
      // The exception is thrown on a pool thread but has to surface at the co_await, where an
      // ordinary try block catches it.
      co_await run_blocking([]() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

// Jobs that own what they capture (a string, a vector, a shared pointer) hand back their result
// and free their captures exactly once: the sanitizer build turns a double free into a failure.
TEST(Blocking, JobsOwningTheirCapturesAreDestroyedOnce) {
  asio::io_context ctx;
  auto tracked = std::make_shared<int>(7);
  const std::weak_ptr<int> observer = tracked;
  // The pointers travel as parameters and tracked is moved in, so held and the jobs' copies are
  // the only owners.
  run(ctx, [](std::weak_ptr<int> watch, std::shared_ptr<int> held) -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      std::string text(100, static_cast<char>('a' + i % 26));
      std::vector<int> numbers(1000, i);
      auto job = [text = std::move(text), numbers = std::move(numbers), held]() -> std::string {
        return text + std::to_string(numbers.back() + *held);
      };
      const std::string out = co_await run_blocking(std::move(job));
      // For i = 3 the job returns 100 times 'd' followed by "10", which is 3 + 7.
      EXPECT_EQ(out, std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i + 7));
      // A second job per round, this one returning void.
      auto touch = [held] { (void)*held; };
      co_await run_blocking(std::move(touch));
    }
    // Drops the last reference outside the jobs; the object then expires only if all 100 jobs (two
    // in each of 50 rounds) have released their copies.
    held.reset();
    EXPECT_TRUE(watch.expired());  // no job kept a copy alive
  }(observer, std::move(tracked)));
}

// A job on the pool cannot be interrupted: aborting the task that waits for it takes effect once
// the job has run (the task ends at its next wait), and the abort must not reach the job's own
// coroutine on the pool, where an escaping cancellation ends the process.
TEST(Blocking, AbortingTheWaitingTaskLetsTheJobFinish) {
  asio::io_context ctx;
  std::atomic<bool> started{false}, finished{false}, resumed{false};
  auto body = [&]() -> awaitable<void> {
    auto job = [&] {
      started = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    };
    co_await run_blocking(std::move(job));
    co_await sleep_for(1h);
    resumed = true;
  };
  run(ctx, [&]() -> awaitable<void> {
    const TaskHandle task = spawn(co_await asio::this_coro::executor, body(), "waits for a job");
    while (!started) co_await sleep_for(1ms);
    co_await task.abort_and_join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(resumed);
  }());
}

}  // namespace
}  // namespace velk_runtime
