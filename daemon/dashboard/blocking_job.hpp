#pragma once
// Runs a job on the blocking pool and awaits its value. GCC 12 destroys objects that travel
// into a coroutine frame as a coroutine lambda's captures or as temporaries of an awaited
// expression twice (a job holding strings crashes the process), so the job is held in shared
// ownership by plain handlers, and callers pass it as a named object.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/blocking.hpp"

namespace velkd::dashboard {

template <class F>
velk_runtime::awaitable<std::invoke_result_t<F&>> blocking_job(F job) {
  namespace asio = velk_runtime::asio;
  using R = std::invoke_result_t<F&>;
  // The job lives in shared ownership, captured by plain (non-coroutine) handlers only.
  auto shared = std::make_shared<F>(std::move(job));
  auto initiate = [shared](auto handler) {
    asio::post(velk_runtime::blocking_pool(), [handler = std::move(handler), shared]() mutable {
      std::exception_ptr error;
      std::optional<R> value;
      try {
        value.emplace((*shared)());
      } catch (...) {
        error = std::current_exception();
      }
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        if (error) {
          std::move(handler)(error, R{});
        } else {
          std::move(handler)(nullptr, std::move(*value));
        }
      });
    });
  };
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&,
                                        void(std::exception_ptr, R)>(std::move(initiate),
                                                                     asio::use_awaitable);
  co_return co_await std::move(operation);
}

}  // namespace velkd::dashboard
