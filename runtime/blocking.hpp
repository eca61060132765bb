#pragma once
// Blocking work (password hashing, file staging, name look-ups) runs on a pool of its own, so it
// never holds up the runtime's workers; the awaiting task resumes on its own executor.

#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"

namespace velk_runtime {

// The process-wide pool for blocking work.
asio::thread_pool& blocking_pool();

namespace detail {
// The job as a coroutine of its own that owns `f` as a parameter: its frame keeps the job (and
// whatever the job captured) alive until it has run, and destroys it once. (A capturing lambda
// coroutine would leave its captures in the closure, which GCC 12 can destroy twice.)
template <class F>
awaitable<std::invoke_result_t<F>> blocking_body(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    f();
    co_return;
  } else {
    std::invoke_result_t<F> result = f();
    co_return result;
  }
}
}  // namespace detail

// Runs `f()` on the blocking pool and awaits its value (or its exception).
//
// A job cannot be interrupted, so an abort of the awaiting task takes effect when the job has
// run: the job's coroutine is spawned with no cancellation of its own, which would otherwise
// surface on the pool's thread as an exception nothing catches.
//
// Callers hand over a named job (`auto job = [...] {...}; co_await run_blocking(std::move(job));`):
// GCC 12 destroys a lambda temporary that owns captures twice when it is written inside a
// co_await expression. `run_blocking_on` does the same on a pool of the caller's (a small one for
// work that must not run many at a time).
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking_on(asio::thread_pool& pool, F f) {
  return asio::co_spawn(pool, detail::blocking_body(std::move(f)),
                        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return run_blocking_on(blocking_pool(), std::move(f));
}

}  // namespace velk_runtime
