#pragma once
// Tasks: coroutines spawned on the runtime whose handle can abort them and await their end.
//
// Aborting a task delivers a terminal cancellation to the operation it is waiting on, and every
// later wait of the task fails at once, so the task ends at its next suspension point. An
// exception that escapes a task ends that task alone and is logged; the other tasks go on.

#include <atomic>
#include <memory>
#include <string>

#include "runtime/asio.hpp"

namespace velk_runtime {

namespace detail {
struct TaskState;
struct TaskGroupState;
}

class TaskHandle {
public:
  TaskHandle() = default;

  // Asks the task to stop at its next suspension point. Safe from any thread, any number of
  // times, also after the task has ended.
  void abort() const;
  // Completes when the task has ended, however it ended.
  awaitable<void> join() const;
  // Aborts the task and awaits its end.
  awaitable<void> abort_and_join() const {
    abort();
    return join();
  }
  bool finished() const noexcept;
  // True when the task ended by an exception other than its abort, or was dropped unfinished.
  bool failed() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  friend TaskHandle spawn(asio::any_io_executor, awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on its own strand of `executor`. `name` appears in the log line of a failure.
TaskHandle spawn(asio::any_io_executor executor, awaitable<void> body, std::string name);

// Starts `body` directly on `executor`, with no strand and no handle: for the many short tasks
// of an event loop that one thread runs, where a strand would only add a hand-off to every step
// and nobody aborts or joins them one by one. An escaping exception is logged as for spawn();
// `name` must outlive the task (a string literal).
void spawn_unjoined(asio::any_io_executor executor, awaitable<void> body, const char* name);

// Tasks started as by spawn_unjoined(), each on an event loop that one thread runs, and recorded
// so that their owner can end them all. A task still pending when its loop is destroyed is
// dropped there, and its frame then gives back what it holds (a semaphore's permit, a share of a
// channel) to objects of other loops that may be gone already: so the owner ends the group
// before it destroys any of those loops.
class TaskGroup {
public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on `executor`. Once end() has begun, `body` is dropped unstarted instead.
  // `name` must outlive the task (a string literal).
  void spawn(asio::any_io_executor executor, awaitable<void> body, const char* name);
  // Refuses further tasks, aborts each running one on its own loop and blocks until every one
  // has ended, its frame destroyed with all it held. An abort is no failure: nothing is logged.
  // Never call it from a thread that runs one of the tasks' loops.
  void end();

private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

// Runs `context` on the calling thread until it is stopped or runs out of work. An exception that
// escapes a handler (an allocation failing inside an I/O operation's completion, say) is logged
// as "handler failed" and the loop goes on: the task waiting on that operation ends, its
// coroutine dropped with everything it held, and the other tasks are untouched.
void run_context(asio::io_context& context) noexcept;

}  // namespace velk_runtime
