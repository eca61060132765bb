#include "runtime/task.hpp"

#include "runtime/log.hpp"

namespace velk_runtime {

namespace {
constexpr std::string_view kTarget = "velk_runtime";
}

namespace detail {

struct TaskState {
  TaskState(asio::strand<asio::any_io_executor> s, std::string n)
      : strand(std::move(s)), done(strand, 1), name(std::move(n)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on `strand` only
  // Closed when the task ends: every receive on a closed channel completes at once.
  asio::experimental::concurrent_channel<void(error_code)> done;
  std::string name;
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> aborted{false};  // abort() was called
};

}  // namespace detail

TaskHandle spawn(asio::any_io_executor executor, awaitable<void> body, std::string name) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(executor), std::move(name));
  asio::co_spawn(
      state->strand, std::move(body),
      asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const boost::system::system_error& err) {
            // The error an abort makes the task's pending wait end with is no failure.
            if (!state->aborted && err.code() != asio::error::operation_aborted) {
              state->failed = true;
              VELK_ERROR(kTarget, "task failed", log::text("task", state->name),
                         log::text("error", err.what()));
            }
          } catch (const std::exception& err) {
            state->failed = true;
            VELK_ERROR(kTarget, "task failed", log::text("task", state->name),
                       log::text("error", err.what()));
          } catch (...) {
            state->failed = true;
            VELK_ERROR(kTarget, "task failed", log::text("task", state->name),
                       log::text("error", "unknown exception"));
          }
        }
        state->finished = true;
        state->done.close();
      }));
  return TaskHandle(std::move(state));
}

void TaskHandle::abort() const {
  if (!state_) return;
  state_->aborted = true;
  asio::post(state_->strand, [state = state_] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

namespace {
// Holds its own share of the state, so the handle it came from may go away meanwhile.
awaitable<void> join_state(std::shared_ptr<detail::TaskState> state) {
  if (!state || state->finished) co_return;
  auto [ec] = co_await state->done.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}
}  // namespace

awaitable<void> TaskHandle::join() const { return join_state(state_); }

bool TaskHandle::finished() const noexcept { return state_ && state_->finished; }
bool TaskHandle::failed() const noexcept { return state_ && state_->failed; }

}  // namespace velk_runtime
