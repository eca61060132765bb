/*
 * Runs the process as a Windows service, either the time daemon or the updater. Each service main
 * parses the process arguments, sets up logging, registers a control handler and reports states to
 * the service manager while its work blocks the calling thread. The time service normally goes
 * through Running, StopPending and Stopped, and its handler merely signals a shared notification
 * that asks the daemon to shut down. The updater takes no stop control and goes from Running
 * straight to Stopped.
 */
#include "daemon/service/entry.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/cli.hpp"
#include "daemon/daemon.hpp"
#include "daemon/foreground.hpp"
#include "daemon/service/folders.hpp"
#include "runtime/asio.hpp"
#include "runtime/log.hpp"

namespace velkd {

namespace {

namespace asio = velk_runtime::asio;
namespace log = velk_runtime::log;
using velk_runtime::Error;

constexpr std::chrono::seconds kServiceSourceRetry{180};
constexpr std::chrono::milliseconds kStopPendingHint{10000};
constexpr std::chrono::milliseconds kUpdaterHint{120000};

// The accepted controls listed here let the manager send stop and shutdown; the later reports
// accept none.
StatusReport time_service_running() {
  return {ServiceState::Running, kAcceptStop | kAcceptShutdown, kNoError, 0, {}};
}
// The hint tells the manager to allow up to 10 s for the next report before it takes the service
// for hung.
StatusReport time_service_stop_pending() {
  return {ServiceState::StopPending, 0, kNoError, 0, kStopPendingHint};
}
StatusReport time_service_stopped(bool failed) {
  // Windows reads the service-specific code, here 1, only when the first code is
  // kErrorServiceSpecific, so the two have to be set together.
  if (failed) return {ServiceState::Stopped, 0, kErrorServiceSpecific, 1, {}};
  return {ServiceState::Stopped, 0, kNoError, 0, {}};
}

void log_service_failed(const Error& e) {
  VELK_ERROR(kServiceTarget, "service failed", log::text("error", e.one_line()));
}

// An entry that can't get going still has to leave its service stopped, so the dispatcher
// returns and the process ends: it registers a handler and reports stopped with
// service-specific exit code 1.
void end_without_running(ServiceSystem& system, std::string_view name,
                         ControlHandler handler) {
  // Registration yields the handle for reporting, so a handler is needed even though the service
  // ends at once. If it fails, there is nothing to report through.
  auto status = system.register_handler(name, std::move(handler));
  if (status) (void)(*status)->report(time_service_stopped(true));
}

// Empty when the arguments don't parse, name no command, or name a command other than ServiceRun.
std::optional<RunArgs> service_run_args(std::span<const std::string> process_args) {
  auto cli = Cli::parse_process_args(process_args);
  if (!cli || !cli->command) return std::nullopt;
  if (auto* run = std::get_if<ServiceRun>(&*cli->command)) return std::move(run->args);
  return std::nullopt;
}

std::optional<std::filesystem::path> updater_data(std::span<const std::string> process_args) {
  auto cli = Cli::parse_process_args(process_args);
  if (!cli || !cli->command) return std::nullopt;
  if (auto* run = std::get_if<UpdaterRun>(&*cli->command)) return std::move(run->data);
  return std::nullopt;
}

// The debug form of an optional text: Some("...") with the text quoted and escaped, or None.
std::string debug_optional(const std::optional<std::string>& text) {
  // The missing quotes keep an absent text apart from a text that reads None, which comes out as
  // Some("None").
  if (!text) return "None";
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "Some(");
  log::append_quoted(out, *text);
  out.push_back(')');
  return fmt::to_string(out);
}

}  // namespace

DaemonOptions service_daemon_options(RunArgs args) {
  DaemonOptions options = daemon_options(std::move(args));
  options.source_retry = kServiceSourceRetry;
  return options;
}

// Windows calls this while the daemon is running, so it only signals and returns; the shutdown
// itself takes place in daemon_service_main.
std::uint32_t daemon_control_handler(std::uint32_t control, velk_runtime::Notify& stop) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
    case kControlPreshutdown:
      stop.notify();
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

// Stop and shutdown get the not-implemented answer, so a control can't cut short an update that is
// under way.
std::uint32_t updater_control_handler(std::uint32_t control) {
  return control == kControlInterrogate ? kNoError : kErrorCallNotImplemented;
}

void daemon_service_main(ServiceSystem& system, std::span<const std::string> process_args) {
  const auto idle_handler = [](std::uint32_t control) { return updater_control_handler(control); };
  std::optional<RunArgs> args = service_run_args(process_args);
  // This exit and the next one write no log entry, as logging isn't set up yet; they show only as
  // a service stopped with code 1.
  if (!args) return end_without_running(system, kServiceName, idle_handler);
  if (auto logging = log::init_logging(args->log_level, args->log_file); !logging) {
    return end_without_running(system, kServiceName, idle_handler);
  }

  // The notification lives on a context of its own that every holder of it keeps alive: the
  // handler may be called (and signal again) until the process ends, long after the daemon's
  // runtime is gone.
  struct StopHolder {
    asio::io_context context{1};
    velk_runtime::Notify notify{context.get_executor()};
  };
  std::shared_ptr<velk_runtime::Notify> stop;
  // Optional, so that it can be built inside the try and destroyed explicitly before the final
  // report.
  std::optional<asio::io_context> runtime;
  // hardware_concurrency may return 0 when the count is unknown; that becomes 1 worker, while 8
  // stays 8.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    auto holder = std::make_shared<StopHolder>();
    // Points at the notify member but shares ownership of the whole holder, so each copy of stop
    // keeps the context alive too.
    stop = std::shared_ptr<velk_runtime::Notify>(holder, &holder->notify);
    runtime.emplace(static_cast<int>(workers));
  } catch (const std::exception&) {
    log_service_failed(exception_error(std::current_exception()));
    return end_without_running(system, kServiceName, idle_handler);
  }

  // The lambda captures stop by value, which gives the handler its own share of the holder after
  // this function has returned.
  auto status = system.register_handler(
      kServiceName, [stop](std::uint32_t control) { return daemon_control_handler(control, *stop); });
  // Without a status handle no state can be reported, so the log is all that is left.
  if (!status) return log_service_failed(status.error());
  // After a failed report the service is still left stopped (best effort), so the dispatcher
  // can return.
  const auto give_up = [&](const Error& e) {
    log_service_failed(e);
    (void)(*status)->report(time_service_stopped(true));
  };
  // Running is reported before the daemon is built, so it doesn't prove that the configuration
  // loaded; stays_running allows for that.
  if (auto r = (*status)->report(time_service_running()); !r) return give_up(r.error());

  VELK_INFO(kServiceTarget, "RiduZUD service starting", log::text("version", kVersion));
  DaemonOptions options = service_daemon_options(std::move(*args));

  DaemonRun run = run_daemon_on(*runtime, std::move(options),
                                daemon::shutdown_on_service_stop(stop), workers);
  // A daemon that could not be built skips StopPending and ends as Stopped with code 1; run.result
  // is read only past this point.
  if (run.not_built) return give_up(*run.not_built);
  if (auto r = (*status)->report(time_service_stop_pending()); !r) return give_up(r.error());
  // Tearing down the runtime can take time, so it happens while StopPending is in force. Once
  // Stopped is reported the process may end, which is why this comes first. The notification has
  // its own context and is unaffected.
  runtime.reset();

  const bool failed = !run.result.has_value();
  if (failed) {
    VELK_ERROR(kServiceTarget, "RiduZUD service stopped with an error",
               log::text("error", run.result.error().one_line()));
  } else {
    VELK_INFO(kServiceTarget, "RiduZUD service stopped");
  }
  if (auto r = (*status)->report(time_service_stopped(failed)); !r) log_service_failed(r.error());
}

void updater_service_main(ServiceSystem& system, std::span<const std::string> process_args,
                          const UpdaterWork& work) {
  const auto handler = [](std::uint32_t control) { return updater_control_handler(control); };
  std::optional<std::filesystem::path> data = updater_data(process_args);
  if (!data) return end_without_running(system, kUpdaterServiceName, handler);

  const std::filesystem::path program = update::exe_dir(system);
  const std::filesystem::path previous = windows_join(program, "previous");
  std::error_code ec;
  // The error code keeps a failure from throwing, and it is not examined: the folder is wanted
  // here for the log.
  std::filesystem::create_directories(previous, ec);
  // Without a log file the update still runs, silently.
  (void)log::init_updater_logging(windows_join(previous, "updater.log"));

  auto status = system.register_handler(kUpdaterServiceName, handler);
  // If registration fails, the update isn't attempted.
  if (!status) return;
  (void)(*status)->report({ServiceState::Running, 0, kNoError, 0, kUpdaterHint});

  auto control = make_service_control(system);
  // Blocks for the whole update. The control is bound to the same system and lets the work stop,
  // start and watch the time service.
  const std::optional<UpdaterOutcome> outcome = work(*data, program, *control);
  // No outcome means there was nothing to do. In all three cases the service ends with kNoError,
  // so a failed update shows in the log and not in the exit code.
  if (!outcome) {
    VELK_INFO(kServiceTarget, "updater started with nothing to do");
  } else if (outcome->ok) {
    VELK_INFO(kServiceTarget, "update finished", log::display("action", outcome->action),
              log::display("from", outcome->from), log::display("to", outcome->to));
  } else {
    VELK_ERROR(kServiceTarget, "update failed", log::display("action", outcome->action),
               log::display("error", debug_optional(outcome->error)));
  }
  (void)(*status)->report({ServiceState::Stopped, 0, kNoError, 0, kUpdaterHint});
}

std::expected<void, Error> run_time_service() {
  auto dispatched = run_service_dispatcher(kServiceName, [] {
    // Kept in a local vector because daemon_service_main takes only a span, which must stay valid
    // for the whole run.
    const std::vector<std::string> args = process_arguments();
    daemon_service_main(real_service_system(), args);
  });
  // The context is for a failed dispatch, typically when the command is run from a console, where
  // no service manager is waiting for the process to connect.
  return velk_runtime::with_context(std::move(dispatched),
                                    std::string_view("`service-run` is started by the Windows service manager; "
                                    "to run velkd yourself, use `velkd --config <file>`"));
}

}  // namespace velkd
