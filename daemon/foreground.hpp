#pragma once
// The foreground run of velkd from a console: logging from the run options, a multi-threaded
// runtime with one worker per processor, and the time service until Ctrl+C.

#include <exception>
#include <expected>
#include <optional>

#include "daemon/cli.hpp"
#include "daemon/daemon.hpp"
#include "runtime/asio.hpp"
#include "runtime/error.hpp"

namespace velkd {

// The daemon's options for a run: `config` and `listen` as given, `source_retry` in seconds
// (a value too large for the duration type saturates at its maximum).
DaemonOptions daemon_options(RunArgs args);

// An exception (from a task or the runtime) as an error value.
velk_runtime::Error exception_error(std::exception_ptr failure);

// What a run of the daemon on a runtime of its own gave: `not_built` when the worker threads could
// not be started (the daemon never ran), else the run's result.
struct DaemonRun {
  std::optional<velk_runtime::Error> not_built;
  std::expected<void, velk_runtime::Error> result;
};

// Runs the daemon with `stop` on `runtime` with `workers` threads, the calling thread being one
// of them, until its run returns; the runtime is then stopped, which drops every task left on it.
// A handler that throws on a worker costs only the task it served (see run_context).
// The console's foreground run and the service entry both run the daemon this way.
DaemonRun run_daemon_on(velk_runtime::asio::io_context& runtime, DaemonOptions options,
                        StopSignal stop, unsigned workers);

// Sets up logging, builds the runtime and runs the daemon until Ctrl+C. A failure to set up
// logging or to build the runtime returns at once; a failed run is also logged at ERROR as
// "velkd stopped with an error" with the one-line chain before it is returned.
std::expected<void, velk_runtime::Error> run_foreground(RunArgs args);

}  // namespace velkd
