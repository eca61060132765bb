#include "runtime/task.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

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

namespace {

// Logs a failure without letting the logging fail in turn: it may run while memory is exhausted,
// and an exception from here would end the thread.
void log_failure(std::string_view message, std::optional<std::string_view> task,
                 std::string_view error) noexcept {
  try {
    if (task) {
      VELK_ERROR(kTarget, message, log::text("task", *task), log::text("error", error));
    } else {
      VELK_ERROR(kTarget, message, log::text("error", error));
    }
  } catch (...) {
  }
}

// The text of an escaped exception, or none for the error an abort makes the pending wait end
// with (no failure).
std::optional<std::string_view> failure_text(std::exception_ptr e, bool aborted) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (aborted || err.code() == asio::error::operation_aborted) return std::nullopt;
    return err.what();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
  }
  return "unknown exception";
}

// The completion of a spawned task. When the task's coroutine is dropped without completing (a
// handler of one of its operations threw, so the runtime discarded its pending wait, or the
// runtime itself went away), the completion is destroyed uncalled: the task then ends as failed
// all the same, so whoever joins it is not left waiting. The failure itself was logged where it
// was caught.
class Completion {
public:
  explicit Completion(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (state_ && !state_->finished) end(true);
  }

  void operator()(std::exception_ptr e) {
    std::optional<std::string_view> failure;
    if (e) failure = failure_text(e, state_->aborted);
    if (failure) log_failure("task failed", state_->name, *failure);
    end(failure.has_value());
    state_.reset();
  }

private:
  void end(bool failed) noexcept {
    if (failed) state_->failed = true;
    state_->finished = true;
    state_->done.close();
  }
  std::shared_ptr<detail::TaskState> state_;
};

}  // namespace

TaskHandle spawn(asio::any_io_executor executor, awaitable<void> body, std::string name) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(executor), std::move(name));
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), Completion(state)));
  return TaskHandle(std::move(state));
}

void spawn_unjoined(asio::any_io_executor executor, awaitable<void> body, const char* name) {
  asio::co_spawn(std::move(executor), std::move(body), [name](std::exception_ptr e) {
    if (!e) return;
    if (const auto failure = failure_text(e, false)) log_failure("task failed", name, *failure);
  });
}

// ---- TaskGroup --------------------------------------------------------------------------------

namespace {

// One task of a group, from its start until its completion has run or been dropped.
struct GroupMember {
  explicit GroupMember(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  // The task's abort. Emitted on the task's loop only, where the task installs and clears its
  // waits' handlers; it lives as long as the task's completion, which co_spawn's machinery
  // reaches through it until then.
  asio::cancellation_signal abort;
  // Under the group's mutex: whether co_spawn has set the abort up (from then on it may be
  // emitted), whether the task has ended, and where the member stands in the group's list.
  bool spawned = false;
  bool ended = false;
  std::list<std::shared_ptr<GroupMember>>::iterator where;
};

}  // namespace

namespace detail {
struct TaskGroupState {
  std::mutex mutex;
  std::condition_variable all_ended;
  bool ending = false;
  std::list<std::shared_ptr<GroupMember>> running;
};
}  // namespace detail

namespace {

// Aborts `member` on its own loop, unless it has ended by then.
void post_abort(const std::shared_ptr<GroupMember>& member) {
  asio::post(member->executor, [member] {
    // `ended` is written on this loop only, so this read needs no lock.
    if (!member->ended) member->abort.emit(asio::cancellation_type::terminal);
  });
}

// The completion of a group's task: it logs a failure as spawn_unjoined() does and takes the
// task off the group's list, whether it is called or dropped uncalled (the task's coroutine went
// down with a failing handler).
class GroupCompletion {
public:
  GroupCompletion(std::shared_ptr<detail::TaskGroupState> state,
                  std::shared_ptr<GroupMember> member, const char* name)
      : state_(std::move(state)), member_(std::move(member)), name_(name) {}
  GroupCompletion(GroupCompletion&& other) noexcept
      : state_(std::move(other.state_)), member_(std::move(other.member_)), name_(other.name_) {}
  GroupCompletion& operator=(GroupCompletion&&) = delete;
  ~GroupCompletion() { leave(); }

  void operator()(std::exception_ptr e) {
    if (e) {
      if (const auto failure = failure_text(e, false)) log_failure("task failed", name_, *failure);
    }
    leave();
  }

private:
  void leave() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      member_->ended = true;
      state_->running.erase(member_->where);
      if (state_->running.empty()) state_->all_ended.notify_all();
    }
    state_.reset();  // the member itself stays until this completion is destroyed
  }
  std::shared_ptr<detail::TaskGroupState> state_;
  std::shared_ptr<GroupMember> member_;
  const char* name_;
};

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<detail::TaskGroupState>()) {}

void TaskGroup::spawn(asio::any_io_executor executor, awaitable<void> body, const char* name) {
  auto member = std::make_shared<GroupMember>(executor);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->ending) return;  // `body` is destroyed here, never started
    member->where = state_->running.insert(state_->running.end(), member);
  }
  asio::co_spawn(std::move(executor), std::move(body),
                 asio::bind_cancellation_slot(member->abort.slot(),
                                              GroupCompletion(state_, member, name)));
  std::lock_guard lock(state_->mutex);
  member->spawned = true;
  // An end() that began meanwhile left this one's abort to here.
  if (state_->ending && !member->ended) post_abort(member);
}

void TaskGroup::end() {
  std::unique_lock lock(state_->mutex);
  state_->ending = true;
  for (const auto& member : state_->running) {
    if (member->spawned) post_abort(member);
  }
  state_->all_ended.wait(lock, [this] { return state_->running.empty(); });
}

void run_context(asio::io_context& context) noexcept {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log_failure("handler failed", std::nullopt, e.what());
    } catch (...) {
      log_failure("handler failed", std::nullopt, "unknown exception");
    }
  }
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
