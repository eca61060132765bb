#pragma once
// Blocking work (password hashing, file staging, name look-ups) runs on a pool of its own, so it
// never holds up the runtime's workers; the awaiting task resumes on its own executor.

#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"

namespace velk_runtime {

// The process-wide pool for blocking work.
asio::thread_pool& blocking_pool();

// Runs `f()` on the blocking pool and awaits its value (or its exception).
template <class F>
awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      blocking_pool(),
      [f = std::move(f)]() mutable -> awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      asio::use_awaitable);
}

}  // namespace velk_runtime
