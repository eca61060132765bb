#pragma once
// The foreground run of velkd from a console: logging from the run options, a multi-threaded
// runtime with one worker per processor, and the time service until Ctrl+C.

#include <expected>

#include "daemon/cli.hpp"
#include "daemon/daemon.hpp"
#include "runtime/error.hpp"

namespace velkd {

// The daemon's options for a run: `config` and `listen` as given, `source_retry` in seconds
// (a value too large for the duration type saturates at its maximum).
DaemonOptions daemon_options(RunArgs args);

// Sets up logging, builds the runtime and runs the daemon until Ctrl+C. A failure to set up
// logging or to build the runtime returns at once; a failed run is also logged at ERROR as
// "velkd stopped with an error" with the one-line chain before it is returned.
std::expected<void, velk_runtime::Error> run_foreground(RunArgs args);

}  // namespace velkd
