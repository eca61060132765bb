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
  // True when the task ended by an exception other than its abort.
  bool failed() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  friend TaskHandle spawn(asio::any_io_executor, awaitable<void>, std::string);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `body` on its own strand of `executor`. `name` appears in the log line of a failure.
TaskHandle spawn(asio::any_io_executor executor, awaitable<void> body, std::string name);

}  // namespace velk_runtime
