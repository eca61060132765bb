#pragma once
// The two Windows services in velkd: the time service "RiduZUD" (`service-run`), which runs the
// daemon until the service manager stops it, and the updater "RiduZUDUpdater" (`updater-run`),
// which carries out one pending update request and stops. Each has its entry, called by the
// service control dispatcher on a thread of its own, and its control handler.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/cli.hpp"
#include "daemon/daemon.hpp"
#include "daemon/service/control.hpp"
#include "daemon/service/system.hpp"
#include "runtime/error.hpp"
#include "runtime/sync.hpp"

namespace velkd {

inline constexpr std::string_view kServiceTarget = "velkd::winservice";

// Stop, shutdown and preshutdown signal `stop`; interrogate does nothing; both answer NO_ERROR.
// Any other control: ERROR_CALL_NOT_IMPLEMENTED. Never waits.
std::uint32_t daemon_control_handler(std::uint32_t control, velk_runtime::Notify& stop);
// Interrogate: NO_ERROR; everything else ERROR_CALL_NOT_IMPLEMENTED (the updater can't be
// stopped while it works).
std::uint32_t updater_control_handler(std::uint32_t control);

// The daemon's options in the service: `config` and `listen` from the run options, a source
// retry of 180 s whatever `--source-retry` says.
DaemonOptions service_daemon_options(RunArgs args);

// The time service's entry: reads `process_args` (the process's command line) again, logs as
// its run options say, reports running, runs the daemon with a source retry of 180 s until a
// stop or shutdown control or a failure, reports stop pending and then stopped (service-specific
// exit code 1 when the run failed).
void daemon_service_main(ServiceSystem& system, std::span<const std::string> process_args);

// What the updater entry logs about one pass of the update work.
struct UpdaterOutcome {
  bool ok = false;
  std::string action;
  std::string from;
  std::string to;
  std::optional<std::string> error;
};
// One pass of the update work: (data folder, program folder, control) -> none when nothing was
// pending, else its outcome.
using UpdaterWork = std::function<std::optional<UpdaterOutcome>(
    const std::filesystem::path& data, const std::filesystem::path& program, ServiceControl&)>;

// The updater's entry: logs to previous\updater.log in the program folder (the running
// program's folder), reports running with no controls, does the work on this thread, logs its
// outcome and reports stopped with exit code 0 whatever the outcome.
void updater_service_main(ServiceSystem& system, std::span<const std::string> process_args,
                          const UpdaterWork& work);

// `velkd service-run` and `velkd updater-run`: the service control dispatcher with the entry,
// returning when the service has stopped. A dispatcher that can't start (the process was not
// started by the service manager) is an error with the context naming who starts them.
std::expected<void, velk_runtime::Error> run_time_service();
std::expected<void, velk_runtime::Error> run_updater_service();

}  // namespace velkd
