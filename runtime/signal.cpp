/*
 * Waits for one signal out of SIGINT and, where the platform defines them, SIGTERM and SIGBREAK.
 */
#include "runtime/signal.hpp"

#include <csignal>

namespace velk_runtime {

awaitable<void> ctrl_c() {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT);
#ifdef SIGTERM
  signals.add(SIGTERM);
#endif
#ifdef SIGBREAK
  signals.add(SIGBREAK);
#endif
  co_await signals.async_wait(asio::use_awaitable);
}

}  // namespace velk_runtime
