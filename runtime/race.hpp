#pragma once
// A race of two awaitables: both run, the first to finish gives the result and the other is
// cancelled. Which one starts first is chosen at random on every call, so neither side can starve
// the other when both are ready at once.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/asio.hpp"

namespace velk_runtime {

template <class T>
using race_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
// A fair coin, from a per-thread generator seeded by the operating system.
bool coin_flip() noexcept;

template <class T>
awaitable<std::optional<race_value_t<T>>> race_wrap(awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(a);
  }
}

// Runs `first` then `second` as a group; returns (index of the winner in call order, value).
template <class X, class Y>
awaitable<std::pair<std::size_t, std::variant<race_value_t<X>, race_value_t<Y>>>> race_ordered(
    awaitable<X> first, awaitable<Y> second) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, race_wrap(std::move(first)), asio::deferred),
          asio::co_spawn(ex, race_wrap(std::move(second)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  using V = std::variant<race_value_t<X>, race_value_t<Y>>;
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::pair<std::size_t, V>{0, V(std::in_place_index<0>, std::move(*r0))};
  }
  if (e1) std::rethrow_exception(e1);
  co_return std::pair<std::size_t, V>{1, V(std::in_place_index<1>, std::move(*r1))};
}
}  // namespace detail

// Index 0 of the result holds `a`'s value when `a` finished first, index 1 `b`'s.
template <class A, class B>
awaitable<std::variant<race_value_t<A>, race_value_t<B>>> race(awaitable<A> a, awaitable<B> b) {
  using V = std::variant<race_value_t<A>, race_value_t<B>>;
  if (detail::coin_flip()) {
    auto [i, v] = co_await detail::race_ordered(std::move(a), std::move(b));
    (void)i;
    co_return std::move(v);
  }
  auto [i, v] = co_await detail::race_ordered(std::move(b), std::move(a));
  (void)i;
  if (v.index() == 0) co_return V(std::in_place_index<1>, std::move(std::get<0>(v)));
  co_return V(std::in_place_index<0>, std::move(std::get<1>(v)));
}

}  // namespace velk_runtime
