#pragma once
// Runs coroutines to completion on a private io_context, for tests.

#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"

namespace velk_runtime::testing {

// Runs `body` on `ctx` with `threads` threads until everything on it has finished, then returns
// the body's value (rethrowing its exception).
template <class T>
T run(asio::io_context& ctx, awaitable<T> body, int threads = 1) {
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (std::is_void_v<T>) {
      value.emplace(0);
    } else {
      if (!e) value.emplace(std::move(v)...);
    }
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ctx.run(); });
  ctx.run();
  for (auto& t : extra) t.join();
  ctx.restart();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

}  // namespace velk_runtime::testing
