/*
 * Installs and uninstalls the time service together with its updater, and starts, stops and
 * reports on the time service. A command enters through service_command, which picks the function
 * for its type and hands it a ServiceHost; service control, external programs, facts about the
 * computer and printed output all go through that host, while files are handled directly. The
 * paths come from one InstallLayout, so the commands agree on where things are. An install runs
 * its checks before it stops or copies anything, then copies files, registers both services and
 * starts the time service last. Failures travel back as std::expected errors that gain context on
 * the way up, and nothing already done is undone.
 */
#include "daemon/service/commands.hpp"

#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "daemon/clock.hpp"
#include "daemon/service/control.hpp"
#include "daemon/service/folders.hpp"
#include "platform/new_file.hpp"
#include "platform/os.hpp"
#include "platform/small_file.hpp"
#include "runtime/text.hpp"

#include "daemon/updates/updater.hpp"

namespace velkd {

namespace {

namespace fs = std::filesystem;
namespace access = velkd::service_access;
using velk_runtime::Error;
using velk_runtime::path_text;

// Used by both the install and the start command for the wait until the service reports Running.
constexpr std::chrono::seconds kStartTimeout{20};
// Together with kDeleteRetry this bounds the wait for a program file in use: 20 attempts with 250
// ms after each failed one, about 5 seconds.
constexpr int kDeleteAttempts = 20;
constexpr std::chrono::milliseconds kDeleteRetry{250};
// Longer than an update can take: stopping, starting and watching the time service, twice when
// the new version is rolled back.
constexpr std::chrono::seconds kUpdaterWait{180};

constexpr std::string_view kDomainControllerMessage =
    "This server is a domain controller. Computers in the domain take their time from it "
    "through Windows Time, which RiduZUD can't replace. Install RiduZUD on another server and "
    "point this domain controller's Windows Time at it: w32tm /config "
    "/manualpeerlist:<that server> /syncfromflags:manual /reliable:yes /update";

// The unexpected value converts to std::expected of any value type, so the same helper ends
// functions with different results.
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
std::unexpected<Error> fail_os(const std::error_code& ec) {
  return std::unexpected(velk_runtime::to_error(ec));
}

// Copies the views into owned strings, because run_command takes a span of std::string. The
// temporary vector lives until the end of the full call expression, which is long enough for the
// span.
std::vector<std::string> args(std::initializer_list<std::string_view> items) {
  return {items.begin(), items.end()};
}

// The running program is the installed one: the same path, or (as Windows compares names
// without regard to case) the same file.
bool is_installed_program(const fs::path& exe, const fs::path& installed) {
  // The plain path comparison comes first, so same_file is asked only when the spellings differ.
  return exe == installed || same_file(exe, installed);
}

std::expected<void, Error> copy_over(const fs::path& from, const fs::path& to) {
  if (const std::error_code ec = copy_file_over(from, to)) return fail_os(ec);
  return {};
}

std::expected<void, Error> write_over(const fs::path& to, std::string_view bytes) {
  if (const std::error_code ec = velk_platform::write_file_synced(to, bytes)) return fail_os(ec);
  return {};
}

std::expected<void, Error> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return velk_runtime::context_creating(std::expected<void, Error>(fail_os(ec)), folder);
  return {};
}

// `r`, its failure named after the step it ended.
template <class T>
std::expected<T, Error> in_step(std::expected<T, Error> r, std::string_view step) {
  return velk_runtime::with_context(std::move(r), step);
}

// Creates the folders and copies the running program over the installed one, unless it is the
// installed one.
std::expected<void, Error> copy_program(ServiceSystem& system, const InstallLayout& layout) {
  // Both folders must exist before the program and the configuration are copied into them.
  // create_directories reports no error for a folder that is already there, so a repeated install
  // passes through here.
  if (auto r = create_folder(layout.program_dir); !r) return r;
  if (auto r = create_folder(layout.data_dir); !r) return r;
  auto exe = system.current_exe();
  if (!exe) return in_step(std::expected<void, Error>(fail_os(exe.error())),
                           "finding the running program");
  // Windows does not let a running program's file be overwritten, so an install started from the
  // installed copy counts this step as done.
  if (is_installed_program(*exe, layout.program())) return {};
  return velk_runtime::context_copying_program(copy_over(*exe, layout.program()),
                                               layout.program());
}

// Copies `config` over the installed configuration, keeping the one there as the backup. One
// file under two names (case differs on Windows, or a link) is not copied onto itself; another
// is read before the backup is made, since it may be the backup itself.
std::expected<void, Error> copy_config(const fs::path& config, const InstallLayout& layout) {
  if (same_file(config, layout.config())) return {};
  // The text is held in memory from here on, so overwriting the backup below cannot change what is
  // installed, even when the given file is the backup.
  auto text =
      velk_runtime::context_copying_config(velk_platform::read_small_file(config), layout.config());
  if (!text) return fail(std::move(text).error());
  std::error_code ec;
  if (fs::exists(layout.config(), ec)) {
    // A failed backup ends the copy before the installed configuration is touched, so the old one
    // is still in place.
    if (auto r = copy_over(layout.config(), layout.backup()); !r) {
      return in_step(std::move(r), fmt::format("saving {} as {}", path_text(layout.config()),
                                                path_text(layout.backup())));
    }
  }
  return velk_runtime::context_copying_config(write_over(layout.config(), *text),
                                              layout.config());
}

// The service manager with `rights`, its failure reworded with the remedy.
std::expected<std::unique_ptr<ServiceManager>, Error> open_manager(ServiceSystem& system,
                                                                   std::uint32_t rights) {
  // Callers ask for no more than they need: an install also requests the right to create services,
  // the other commands only connect.
  auto manager = system.open_manager(rights);
  if (!manager) return fail(context_open_service_manager(manager.error()));
  return manager;
}

// Sets the registration's extras in order; the first failure is returned.
std::expected<void, Error> configure_time_service(ServiceHandle& service) {
  // Each setting is applied to new and existing registrations alike, so a repeated install brings
  // an old one up to date. Settings made before a failure stay in force.
  if (auto r = in_step(service.set_description(kServiceDescription), "setting its description");
      !r) {
    return r;
  }
  if (auto r = in_step(service.set_delayed_auto_start(true), "turning on delayed automatic start");
      !r) {
    return r;
  }
  // The failure count starts again after 86400 seconds, which is one day; each restart waits 10000
  // ms, which is 10 seconds, and three restarts are configured.
  FailureActions actions;
  actions.reset_period = std::chrono::seconds(86400);
  actions.restart_delay = std::chrono::milliseconds(10000);
  actions.restarts = 3;
  if (auto r = in_step(service.set_failure_actions(actions), "setting its failure actions"); !r) {
    return r;
  }
  // Without this flag Windows applies the failure actions only when the process ends without
  // reporting that it stopped. With it, a service that reports Stopped with an error code is
  // restarted too.
  return in_step(service.set_failure_actions_on_non_crash(true),
                 "turning on its failure actions for stops with an error");
}

// Opens the service when the install found it earlier, otherwise creates it. An existing
// registration is changed in place rather than deleted and created again.
std::expected<void, Error> register_time_service(ServiceManager& manager,
                                                 const ServiceConfig& config, bool existed) {
  // The start right is needed although nothing is started here: Windows demands it of a handle
  // that sets a restart as a failure action.
  const std::uint32_t rights = access::change_config | access::query_status | access::start;
  auto service = existed ? in_step(manager.open(config.name, rights), "opening it")
                         : in_step(manager.create(config, rights), "creating it");
  if (!service) return fail(std::move(service).error());
  // A service just created already has this configuration; only an existing one needs it written
  // again, for example when the install was given another log level.
  if (existed) {
    if (auto r = in_step((*service)->change_config(config), "changing its configuration"); !r) {
      return r;
    }
  }
  return configure_time_service(**service);
}

// Unlike the time service, the updater is looked up here, and a failed open leads to creating it.
// It gets a description and its own access rules, but no failure actions and no delayed start.
std::expected<void, Error> install_updater_service(ServiceHost& host, ServiceManager& manager,
                                                   const InstallLayout& layout) {
  const ServiceConfig config = updater_service_config(layout);
  const std::uint32_t rights = access::change_config | access::query_status;
  auto service = manager.open(config.name, rights);
  if (service) {
    if (auto r = in_step((*service)->change_config(config), "changing its configuration"); !r) {
      return r;
    }
  } else {
    service = in_step(manager.create(config, rights), "creating it");
    if (!service) return fail(std::move(service).error());
  }
  if (auto r = in_step((*service)->set_description(kUpdaterDescription),
                       "setting its description");
      !r) {
    return r;
  }
  // Gives up the handle before sc.exe works on the same service by name.
  service->reset();
  // sdset replaces the service's whole security descriptor, so this comes after the registration
  // exists and runs on every install, new or repeated.
  return run_command(host.system, "sc.exe",
                     args({"sdset", kUpdaterServiceName, kUpdaterSddl}));
}

// Starts the installed time service, waits for Running and watches it stay so.
std::expected<void, Error> start_installed(ServiceSystem& system, ServiceHandle& service) {
  // Three stages, each with its own way to fail: the start request is refused, Running is not
  // reached within 20 seconds, or the service reaches Running and then ends. The last one catches
  // a service that fails soon after its start.
  if (auto r = service.start(); !r) return r;
  if (auto r = wait_for_state(system, service, ServiceState::Running, kStartTimeout); !r) {
    return r;
  }
  return stays_running(system, service);
}

// An install that ends at a step says what the steps before it left in place (`left`); the
// step's own error follows as the cause.
std::expected<void, Error> incomplete(std::expected<void, Error> r, std::string_view left) {
  // Callers put the step's name inside and this text outside, so the message goes from what is
  // left in place, to the step, to the cause.
  return velk_runtime::with_context(std::move(r), left);
}

// Only the port is compared, so an entry for any address, loopback included, counts as needing
// port 123.
bool listens_on_123(const velk_config::Config& config) {
  return std::any_of(config.server.listen.begin(), config.server.listen.end(),
                     [](const velk_config::SocketAddr& a) { return a.port() == 123; });
}

// Refuses an installation that would fight Windows Time or a domain's time hierarchy.
std::expected<void, Error> check_windows_time(const velk_config::Config& config, bool w32time,
                                              bool domain_controller, bool replace_w32time) {
  const bool discipline = config.mode == velk_config::ClockMode::Discipline;
  // On a domain controller the choice does not depend on the configuration: a running Windows Time
  // or a request to replace it is refused, anything else is accepted. This is tested first so that
  // the replace flag cannot get past it.
  if (domain_controller) {
    if (w32time || replace_w32time) return fail(Error(std::string(kDomainControllerMessage)));
    return {};
  }
  if (!w32time || replace_w32time) return {};
  // With Windows Time running and no replacement asked for, one kind of setup is still accepted: a
  // clock mode other than Discipline with no listener on port 123. For example, a server on port
  // 1123 that leaves the clock alone passes, while the same server in Discipline mode is refused.
  if (!discipline && !listens_on_123(config)) return {};
  return fail(Error(fmt::format(
      "Windows Time (W32Time) is running: it holds UDP port 123{} so RiduZUD can't work "
      "alongside it. Re-run with --replace-w32time to stop and disable it (`velkd service "
      "uninstall --restore-w32time` brings it back).",
      discipline ? " and steers the clock," : ",")));
}

// The steps depend on their order. Everything up to the path check only reads, so a refused
// install leaves a running service running. The old service is stopped before its program file is
// overwritten, the files are in place before a service is registered to use them, and Windows Time
// is disabled only when both registrations have succeeded.
std::expected<void, Error> install(const Install& a, ServiceHost& host) {
  ServiceSystem& system = host.system;
  std::ostream& out = host.out;
  const InstallLayout layout = install_layout(system);

  // Opening the manager first makes a shell without the needed rights fail before the
  // configuration is even read.
  auto manager =
      open_manager(system, manager_access::connect | manager_access::create_service);
  if (!manager) return fail(std::move(manager).error());

  auto loaded = velk_runtime::context_checking(velk_config::Config::load(a.config), a.config);
  if (!loaded) return fail(std::move(loaded).error());
  const velk_config::Config& config = *loaded;

  const bool w32time = !host.facts.w32time_running().empty();
  const bool domain_controller = host.facts.is_domain_controller();
  if (auto ok = check_windows_time(config, w32time, domain_controller, a.replace_w32time); !ok) {
    return ok;
  }

  if (auto problems = service_path_problems(config); !problems.empty()) {
    std::string list;
    // The message below already supplies the first bullet, so only later entries bring their own
    // line break and dash.
    for (const auto& p : problems) list += (list.empty() ? "" : "\n  - ") + p;
    return fail(Error(fmt::format(
        "the configuration refers to files the service can't use:\n  - {}\nPut them in {} (or "
        "another local folder) and use absolute paths. Mapped drives such as Z: are not visible "
        "to services.",
        list, path_text(layout.data_dir))));
  }

  // Remembered beyond the block below, because the registration must change an existing service
  // and create a missing one. The block itself releases this handle before the service is opened
  // again with other rights.
  bool existed = false;
  {
    auto existing = (*manager)->open(kServiceName,
                                     access::stop | access::query_status | access::remove);
    if (existing) {
      existed = true;
      out << "Stopping the existing RiduZUD service\u2026\n";
      if (auto r = incomplete(in_step(stop_and_wait(system, **existing),
                                      "stopping the existing RiduZUD service"),
                              "the install stopped before changing anything");
          !r) {
        return r;
      }
    }
  }

  if (auto r = incomplete(copy_program(system, layout),
                          "the install stopped before copying anything");
      !r) {
    return r;
  }
  if (auto r = incomplete(copy_config(a.config, layout),
                          "the install stopped after copying the program; the configuration was "
                          "not copied and no service was registered");
      !r) {
    return r;
  }
  // Runs after both copies, because /T applies the grant to the files and subfolders present at
  // that moment, the new configuration among them. /Q suppresses the success messages.
  if (auto r = incomplete(
          run_command(system, "icacls",
                      args({path_text(layout.data_dir), "/grant", kDataGrant, "/T", "/Q"})),
          "the install stopped after copying the program and the configuration; no service was "
          "registered");
      !r) {
    return r;
  }

  if (auto r = incomplete(
          in_step(register_time_service(**manager, time_service_config(layout, a.log_level),
                                        existed),
                  "registering the time service"),
          "the install stopped after copying the program and the configuration; the time service "
          "is not fully registered and the updater is not registered");
      !r) {
    return r;
  }
  if (auto r = incomplete(in_step(install_updater_service(host, **manager, layout),
                                  "registering the updater service"),
                          "the install stopped after registering the time service; the updater "
                          "is not fully registered");
      !r) {
    return r;
  }

  // Shared by the failures between here and the start, which all leave the same state behind.
  constexpr std::string_view kNotStarted =
      "the install stopped after registering both services; the time service was not started";
  // Opened before Windows Time is touched, so a failure here leaves the computer with the time
  // service it had.
  auto service = in_step((*manager)->open(kServiceName, access::change_config |
                                                            access::query_status | access::start),
                         "opening the time service");
  if (!service) return incomplete(std::unexpected(std::move(service).error()), kNotStarted);

  if (a.replace_w32time) {
    out << "Stopping and disabling Windows Time (W32Time)\u2026\n";
    (void)run_command(system, "sc.exe", args({"stop", "W32Time"}));
    // The result of the stop request above is ignored, since it also fails when Windows Time is
    // not running. Disabling it has to succeed, or it could come back at the next boot and take
    // the port. sc.exe expects the value after "start=" as a separate argument.
    if (auto r = incomplete(
            run_command(system, "sc.exe", args({"config", "W32Time", "start=", "disabled"})),
            kNotStarted);
        !r) {
      return r;
    }
  }

  // Printed before the start attempt, so the paths, the log's among them, are known even when the
  // service then fails to start.
  out << "Installed the RiduZUD service.\n"
      << "  program: " << path_text(layout.program()) << "\n"
      << "  config:  " << path_text(layout.config()) << "\n"
      << "  log:     " << path_text(layout.log()) << "\n"
      << "  account: " << kServiceAccount
      << ", automatic (delayed) start, restarts on failure\n";

  // Another service that adjusts the clock conflicts only when this one steers it too, so other
  // modes give no warning. It stays a warning: the install goes on.
  if (config.mode == velk_config::ClockMode::Discipline) {
    for (const auto& name : host.facts.running_time_services()) {
      out << "Warning: " << name
          << " is running. If this virtual machine syncs its clock with the host, turn that off "
             "(in the VM's settings) so it doesn't fight RiduZUD.\n";
    }
  }

  if (!a.no_start) {
    // The log's path goes into the error, because the reason a service did not start is usually
    // found there.
    auto running = velk_runtime::context_service_not_started(
        start_installed(system, **service), layout.log());
    if (!running) return running;
    out << "Service started.\n";
  }
  return {};
}

// Deletes the installed program, retrying while it is in use. The error is that of the last
// attempt when the file is still there after them all.
std::error_code delete_program(ServiceSystem& system, const fs::path& program) {
  // Success is an empty error code, both when this call deleted the file and when it was already
  // gone. An error is returned only after every attempt has failed.
  std::error_code last;
  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    std::error_code ec;
    (void)fs::symlink_status(program, ec);
    if (ec) return {};  // gone (or unreadable): nothing to delete
    fs::remove(program, ec);
    // The file may vanish between the check above and the removal, and that counts as deleted.
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    last = ec;
    system.sleep(kDeleteRetry);
  }
  return last;
}

// The updater accepts no controls while it installs or rolls back an update, so a stop is
// refused; it is given time to finish, since deleting the program files under it would break
// the update half way. Not installed (or not openable): nothing to do.
std::expected<void, Error> remove_updater(ServiceHost& host, ServiceManager& manager,
                                          std::uint32_t rights) {
  auto updater = manager.open(kUpdaterServiceName, rights);
  if (!updater) return {};
  // The answer to the stop request is ignored because a busy updater refuses it; the wait that
  // follows decides. An idle updater stops quickly, a busy one ends when its update is finished.
  if (auto state = (*updater)->query(); state && *state != ServiceState::Stopped) {
    (void)(*updater)->stop();
    // Flushed at once, since the wait that follows can last up to three minutes and the user
    // should see why.
    host.out << "Waiting for the RiduZUD Updater to finish\u2026\n" << std::flush;
    auto stopped = wait_for_state(host.system, **updater, ServiceState::Stopped, kUpdaterWait);
    if (!stopped) {
      // The promise that nothing was removed holds because uninstall calls this before any other
      // removal.
      return fail(std::move(stopped).error().wrap(
          "the RiduZUD Updater is still running (installing or rolling back an update); nothing "
          "was removed. Run the uninstall again once it has stopped"));
    }
  }
  (void)(*updater)->remove();
  return {};
}

std::expected<void, Error> uninstall(const Uninstall& a, ServiceHost& host) {
  ServiceSystem& system = host.system;
  const InstallLayout layout = install_layout(system);
  auto manager = open_manager(system, manager_access::connect);
  if (!manager) return fail(std::move(manager).error());
  const std::uint32_t rights = access::stop | access::query_status | access::remove;

  // The updater goes first: it could otherwise restart the time service or replace its program
  // while these are being removed.
  if (auto r = remove_updater(host, **manager, rights); !r) return r;

  {
    auto service = (*manager)->open(kServiceName, rights);
    if (!service) {
      return fail(std::move(service).error().wrap(
          "RiduZUD service is not installed (or this shell is not elevated)"));
    }
    // The service must be stopped before it is removed, since Windows keeps a removed service that
    // is still running until it stops. From the removal on, failures are collected rather than
    // returned at once, so the remaining files are still attempted.
    if (auto r = stop_and_wait(system, **service); !r) return r;
    if (auto r = (*service)->remove(); !r) return r;
  }

  // What could not be deleted, each as "{path}: {error}".
  std::vector<std::string> left;
  const auto keep = [&](const fs::path& path, const std::error_code& ec) {
    left.push_back(path_text(path) + ": " + velk_platform::os_error_text(ec));
  };
  // A service can report Stopped shortly before its process ends, and the file stays locked until
  // then, hence the retries.
  if (const std::error_code ec = delete_program(system, layout.program())) {
    keep(layout.program(), ec);
  }
  const fs::path previous = windows_join(layout.program_dir, "previous");
  std::error_code ec;
  // A missing folder is no error for remove_all, so an installation without one adds nothing to
  // the list.
  fs::remove_all(previous, ec);
  if (ec) keep(previous, ec);
  // The callback is optional; a host that leaves it empty skips this step.
  if (host.clean_leftovers) host.clean_leftovers(layout.program_dir);
  // Unlike remove_all, this deletes the folder only when it is empty, so files that do not belong
  // to the installation are kept. Its error is not reported.
  fs::remove(layout.program_dir, ec);

  if (left.empty()) {
    host.out << "Removed the RiduZUD service.\n"
             << "Kept " << path_text(layout.data_dir) << " (configuration and log).\n";
  }

  if (a.restore_w32time) {
    host.out << "Re-enabling Windows Time (W32Time)\u2026\n";
    // Sets manual start rather than automatic; the start request below then brings Windows Time up
    // now, and its result is ignored.
    if (auto r = run_command(system, "sc.exe", args({"config", "W32Time", "start=", "demand"}));
        !r) {
      // With no file left behind this is the only failure and is returned as it is. Otherwise it
      // joins the list, so one error reports both.
      if (left.empty()) return r;
      left.push_back("re-enabling Windows Time failed as well: " + r.error().one_line());
    } else {
      (void)run_command(system, "sc.exe", args({"start", "W32Time"}));
    }
  }
  if (!left.empty()) {
    // Reached only after both services were dealt with, so the error speaks of files alone and
    // carries each path with its own reason.
    return fail(Error(
        "the RiduZUD services were removed, but not every program file could be deleted (is "
        "one still in use?); delete what is left by hand",
        std::move(left)));
  }
  return {};
}

// Goes through the same stages as start_installed, but only a service that ran and then ended gets
// the hint about the log; a refused start or a timeout is returned unchanged.
std::expected<void, Error> start(ServiceHost& host) {
  auto manager = open_manager(host.system, manager_access::connect);
  if (!manager) return fail(std::move(manager).error());
  auto service = (*manager)->open(kServiceName, access::start | access::query_status);
  if (!service) return fail(std::move(service).error());
  if (auto r = (*service)->start(); !r) return r;
  if (auto r = wait_for_state(host.system, **service, ServiceState::Running, kStartTimeout); !r) {
    return r;
  }
  if (auto r = stays_running(host.system, **service); !r) {
    return fail(std::move(r).error().wrap(
        "RiduZUD service stopped right after it started; see " +
        path_text(install_layout(host.system).log())));
  }
  host.out << "RiduZUD service started.\n";
  return {};
}

std::expected<void, Error> stop(ServiceHost& host) {
  auto manager = open_manager(host.system, manager_access::connect);
  if (!manager) return fail(std::move(manager).error());
  auto service = (*manager)->open(kServiceName, access::stop | access::query_status);
  if (!service) return fail(std::move(service).error());
  if (auto r = stop_and_wait(host.system, **service); !r) return r;
  host.out << "RiduZUD service stopped.\n";
  return {};
}

// A service that can't be opened is reported as not installed and the command still succeeds; only
// a failed manager connection or state query is an error. The paths are printed in either case.
std::expected<void, Error> status(ServiceHost& host) {
  const InstallLayout layout = install_layout(host.system);
  auto manager = open_manager(host.system, manager_access::connect);
  if (!manager) return fail(std::move(manager).error());
  {
    auto service = (*manager)->open(kServiceName, access::query_status);
    if (!service) {
      host.out << "RiduZUD service: not installed\n";
    } else {
      auto state = (*service)->query();
      if (!state) return fail(std::move(state).error());
      host.out << "RiduZUD service: " << service_state_name(*state) << "\n";
    }
  }
  host.out << "config: " << path_text(layout.config()) << "\n"
           << "log:    " << path_text(layout.log()) << "\n"
           << "dashboard (if enabled): see [dashboard] listen in the config, default http://"
           << velk_config::default_dashboard_listen().to_string() << "/\n";
  return {};
}

// Appends the UTF-8 sequence at `text[i]` if it is valid and returns its length, else 0.
std::size_t valid_sequence(std::string_view text, std::size_t i) {
  // char may be signed, and then bytes from 0x80 up would compare as negative numbers; the cast
  // makes the range tests below work.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // The range allowed for the second byte, narrowed below for four lead bytes. E0 80 80 is an
  // overlong form and fails since 80 is below A0; ED A0 80 would be a surrogate and fails since A0
  // is above 9F; F4 90 80 80 would lie beyond U+10FFFF and fails since 90 is above 8F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Covers a continuation byte with no lead byte, the always overlong leads C0 and C1, and F5 to
    // FF.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid. The check must precede the reads below,
  // which would otherwise run past the end.
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// The second range covers the five control characters from tab to carriage return, line feed
// included. Bytes from 0x80 up match neither test, whether char is signed or not.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Turns a program's raw output into valid UTF-8 without white space at its ends. The bytes "ok",
// FF, CR, LF become "ok" followed by one replacement character.
std::string trimmed_utf8(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = valid_sequence(text, i);
    if (len == 0) {
      // The UTF-8 form of U+FFFD, the replacement character. Only one byte is skipped, so a valid
      // character right after a bad byte is kept; the cut-off pair E2 82 gives two replacements.
      decoded += "\xEF\xBF\xBD";
      ++i;
    } else {
      decoded.append(text.substr(i, len));
      i += len;
    }
  }
  // Trimming bytes of the decoded text cannot split a character, because every byte of a
  // multi-byte sequence is 0x80 or higher and never counts as space.
  std::size_t b = 0, e = decoded.size();
  while (b < e && is_space(decoded[b])) ++b;
  while (e > b && is_space(decoded[e - 1])) --e;
  return decoded.substr(b, e - b);
}

// Each fact is looked up when its function is called, not when this value is built, and a test or
// another host can supply its own functions.
ComputerFacts real_computer_facts() {
  return {[] { return velkd::w32time_running(); }, [] { return velkd::running_time_services(); },
          [] { return velkd::is_domain_controller(); }};
}

fs::path InstallLayout::program() const { return windows_join(program_dir, "velkd.exe"); }
fs::path InstallLayout::config() const { return windows_join(data_dir, "riduzud.toml"); }
fs::path InstallLayout::backup() const { return windows_join(data_dir, "riduzud.toml.bak"); }
fs::path InstallLayout::log() const { return windows_join(data_dir, "velkd.log"); }

InstallLayout install_layout(ServiceSystem& system) {
  return {data_dir(system), program_dir(system)};
}

ServiceConfig time_service_config(const InstallLayout& layout, std::string_view log_level) {
  ServiceConfig c;
  c.name = std::string(kServiceName);
  c.display_name = std::string(kServiceDisplayName);
  c.start_type = kAutoStart;
  c.program = layout.program();
  // The service gets its settings through this command line, so the installed configuration and
  // log paths are fixed at registration, as is the log level chosen at install.
  c.arguments = {"service-run", "--config", path_text(layout.config()), "--log-file",
                 path_text(layout.log()), "--log-level", std::string(log_level)};
  c.account = std::string(kServiceAccount);
  return c;
}

// Runs the same program file as the time service, told apart by its first argument. It starts only
// on demand, and the account is left at the ServiceConfig default.
ServiceConfig updater_service_config(const InstallLayout& layout) {
  ServiceConfig c;
  c.name = std::string(kUpdaterServiceName);
  c.display_name = std::string(kUpdaterDisplayName);
  c.start_type = kDemandStart;
  c.program = layout.program();
  c.arguments = {"updater-run", "--data", path_text(layout.data_dir)};
  return c;
}

// Fails in two ways: the program could not be run at all, or it ran and returned a nonzero exit
// code. In the second case the error shows the command and what it printed.
std::expected<void, Error> run_command(ServiceSystem& system, std::string_view program,
                                       std::span<const std::string> arguments) {
  auto output = velk_runtime::context_running(system.run(program, arguments), program);
  if (!output) return fail(std::move(output).error());
  if (output->exit_code != 0) {
    std::string joined;
    // Joined for display only, without quoting, as in "sc.exe config W32Time start= disabled
    // failed: ..."; the program itself received the separate arguments.
    for (const auto& a : arguments) joined += (joined.empty() ? "" : " ") + a;
    return fail(Error(fmt::format("{} {} failed: {}{}", program, joined,
                                  trimmed_utf8(output->out), trimmed_utf8(output->err))));
  }
  return {};
}

// Adds at most one problem per path, the first that applies: relative, then missing, then on a
// network share. An unreachable share is therefore reported as missing.
void check_service_path(std::vector<std::string>& problems, std::string_view label,
                        const fs::path& path) {
  const auto problem = [&](std::string_view ending) {
    problems.push_back(fmt::format("{} \"{}\"{}", label, path_text(path), ending));
  };
  // Every path that begins with two separators is absolute on Windows, a share's
  // (\\server\share\file) as well as a device path's (\\?\C:\file); the C++ library of the
  // Windows build does not see them all so. A service sees no user's network logons.
  const std::string text = path_text(path);
  const bool two_separators = text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]);
  if (!two_separators && !path.is_absolute()) {
    return problem(" is a relative path; use an absolute one");
  }
  std::error_code ec;
  // An error during the lookup counts as missing too, so a path that can't be examined is not
  // accepted.
  if (!fs::exists(path, ec) || ec) return problem(" does not exist");
  if (is_network_path(text)) return problem(" is on a network share the service can't read");
}

// Looks at the text alone and touches no file. \\server\share\file is a network path, \\?\C:\file
// is not, and \\?\UNC\server\share\file is one again.
bool is_network_path(std::string_view text) {
  if (text.size() < 2 || !is_separator(text[0]) || !is_separator(text[1])) return false;
  // \\?\ and \\.\ begin a device path, which names a local file unless it goes on with UNC.
  const bool device =
      text.size() >= 4 && (text[2] == '?' || text[2] == '.') && is_separator(text[3]);
  if (!device) return true;
  // What follows the four-character prefix, such as C:\file or UNC\server\share. The separator
  // after UNC is required, so a device whose name merely begins with those letters is not taken
  // for a share.
  const std::string_view rest = text.substr(4);
  return rest.size() >= 4 && velk_runtime::iequals_ascii(rest.substr(0, 3), "UNC") &&
         is_separator(rest[3]);
}

// Gathers the problems of all the files checked, so that one refused install lists everything to
// correct. An empty result lets the install go on.
std::vector<std::string> service_path_problems(const velk_config::Config& config) {
  std::vector<std::string> problems;
  if (config.nts) {
    check_service_path(problems, "[nts] cert", config.nts->cert);
    check_service_path(problems, "[nts] key", config.nts->key);
  }
  for (const auto& source : config.source) {
    if (source.ca) check_service_path(problems, fmt::format("source {} ca", source.address), *source.ca);
  }
  return problems;
}

// Each command type has its own overload, and std::visit does not compile when an alternative has
// none, so a new command can't be forgotten here.
std::expected<void, Error> service_command(const ServiceCommand& command, ServiceHost& host) {
  struct Dispatch {
    ServiceHost& host;
    std::expected<void, Error> operator()(const Install& a) const { return install(a, host); }
    std::expected<void, Error> operator()(const Uninstall& a) const { return uninstall(a, host); }
    std::expected<void, Error> operator()(const ServiceStart&) const { return start(host); }
    std::expected<void, Error> operator()(const ServiceStop&) const { return stop(host); }
    std::expected<void, Error> operator()(const ServiceStatus&) const { return status(host); }
  };
  return std::visit(Dispatch{host}, command);
}

// Binds the command to the real computer and standard output; the other overload takes whatever
// host it is given.
std::expected<void, Error> service_command(const ServiceCommand& command) {
  ServiceHost host{real_service_system(), real_computer_facts(), std::cout, {}};
  host.clean_leftovers = [](const fs::path& program) { update::clean_leftovers(program); };
  return service_command(command, host);
}

}  // namespace velkd
