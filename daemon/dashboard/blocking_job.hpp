#pragma once
// Runs a job on the blocking pool and awaits its value, without a coroutine lambda that owns
// the job: GCC 12 destroys the captures of such a lambda wrongly once its frame ends (a job
// holding strings crashes the process), so the job travels in plain handlers instead.

#include <exception>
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
  auto initiate = [](auto handler, F f) {
    asio::post(velk_runtime::blocking_pool(),
               [handler = std::move(handler), f = std::move(f)]() mutable {
                 std::exception_ptr error;
                 std::optional<R> value;
                 try {
                   value.emplace(f());
                 } catch (...) {
                   error = std::current_exception();
                 }
                 auto ex = asio::get_associated_executor(handler);
                 asio::post(ex, [handler = std::move(handler), error,
                                 value = std::move(value)]() mutable {
                   if (error) {
                     std::move(handler)(error, R{});
                   } else {
                     std::move(handler)(nullptr, std::move(*value));
                   }
                 });
               });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, R)>(
      std::move(initiate), asio::use_awaitable, std::move(job));
}

}  // namespace velkd::dashboard
