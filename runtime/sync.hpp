#pragma once
// Notification and counting semaphore for tasks on the runtime. Both are safe to use from any
// thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/asio.hpp"

namespace velk_runtime {

// A wait on a channel ended without its value: a cancelled wait (the task is being aborted)
// shows as operation_aborted, like every other cancelled operation of the runtime.
[[noreturn]] inline void throw_wait_error(const error_code& ec) {
  if (ec == asio::experimental::error::channel_cancelled) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  throw boost::system::system_error(ec);
}

// Wakes one waiter. A signal sent while nobody waits is kept (one at most) and received by the
// next wait; further signals add nothing.
class Notify {
public:
  explicit Notify(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void notify() noexcept { (void)channel_.try_send(error_code{}); }
  awaitable<void> wait() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw_wait_error(ec);
  }

private:
  asio::experimental::concurrent_channel<void(error_code)> channel_;
};

// A one-way event: once set it stays set, and every wait (earlier or later) completes. A waiter
// that is cancelled after it was woken does not take the event from the others, which a
// one-signal `Notify` would.
class Event {
public:
  explicit Event(asio::any_io_executor executor) : notify_(std::move(executor)) {}
  void set() noexcept {
    set_.store(true);
    notify_.notify();
  }
  bool is_set() const noexcept { return set_.load(); }
  awaitable<void> wait() {
    while (!set_.load()) co_await notify_.wait();
    notify_.notify();  // pass the wake-up on to the next waiter
  }

private:
  std::atomic<bool> set_{false};
  Notify notify_;
};

// A counting semaphore. Permits return to it when their `Permit` is destroyed.
class Semaphore {
  struct State {
    State(asio::any_io_executor ex, std::size_t n) : tokens(std::move(ex), n), count(n) {
      for (std::size_t i = 0; i < n; ++i) (void)tokens.try_send(error_code{});
    }
    asio::experimental::concurrent_channel<void(error_code)> tokens;
    std::atomic<std::size_t> count;
  };

public:
  class Permit {
  public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }

  private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void release() noexcept {
      if (state_) {
        state_->count.fetch_add(1);
        (void)state_->tokens.try_send(error_code{});
        state_.reset();
      }
    }
    std::shared_ptr<State> state_;
  };

  Semaphore(asio::any_io_executor executor, std::size_t permits)
      : state_(std::make_shared<State>(std::move(executor), permits)) {}

  // A permit if one is free now, else nothing.
  std::optional<Permit> try_acquire() {
    bool got = false;
    (void)state_->tokens.try_receive([&](error_code) { got = true; });
    if (!got) return std::nullopt;
    state_->count.fetch_sub(1);
    return Permit(state_);
  }
  // Waits for a permit.
  awaitable<Permit> acquire() {
    auto state = state_;
    auto [ec] = co_await state->tokens.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw_wait_error(ec);
    state->count.fetch_sub(1);
    co_return Permit(state);
  }
  std::size_t available() const noexcept { return state_->count.load(); }

private:
  std::shared_ptr<State> state_;
};

}  // namespace velk_runtime
