#pragma once
// The console's stop request (Ctrl+C; on POSIX also SIGTERM) as something a task can await.

#include "runtime/asio.hpp"

namespace velk_runtime {

// Completes when the process receives the console's stop request.
awaitable<void> ctrl_c();

}  // namespace velk_runtime
