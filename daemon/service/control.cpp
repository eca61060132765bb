/*
 * Connects to the service manager, opens a service with just the rights the operation needs, and
 * watches its state by polling. Stopping and starting both end in wait_for_state, which turns a
 * state that is late into an error; stays_running makes the opposite check, that a state lasts.
 * Nothing is kept between calls: SystemServiceControl holds a reference to the ServiceSystem and
 * connects anew for each operation. Sleeps go through that ServiceSystem, while elapsed time comes
 * from the monotonic clock.
 */
#include "daemon/service/control.hpp"

#include <fmt/format.h>

#include "daemon/service/folders.hpp"
#include "platform/time.hpp"

namespace velkd {

namespace {

using velk_runtime::Error;
namespace access = velkd::service_access;

constexpr std::chrono::milliseconds kPollInterval{300};
constexpr std::chrono::seconds kStateTimeout{30};
constexpr std::chrono::seconds kPauseAfterStop{1};
constexpr std::chrono::seconds kSettleTime{2};
constexpr std::chrono::seconds kHealthInterval{2};
// With a 2 s sleep ahead of each check, a healthy verdict takes at least 16 s (8 x 2 s).
constexpr int kHealthChecks = 8;

std::expected<std::unique_ptr<ServiceManager>, Error> open_manager(ServiceSystem& system) {
  return system.open_manager(manager_access::connect);
}

// The manager for the updater's operations, whose failure to connect names the remedy.
std::expected<std::unique_ptr<ServiceManager>, Error> open_manager_reworded(
    ServiceSystem& system) {
  auto manager = open_manager(system);
  if (!manager) return std::unexpected(context_open_service_manager(manager.error()));
  return manager;
}

// The referenced ServiceSystem must outlive this object. When connecting fails, stop() and start()
// return the reworded error, whereas the health check folds the failure into false.
class SystemServiceControl final : public ServiceControl {
 public:
  explicit SystemServiceControl(ServiceSystem& system) : system_(system) {}

  std::expected<void, Error> stop() override {
    auto manager = open_manager_reworded(system_);
    if (!manager) return std::unexpected(std::move(manager).error());
    auto service = (*manager)->open(kServiceName, access::stop | access::query_status);
    if (!service) return std::unexpected(std::move(service).error());
    // A service that was already stopped passes here too, so the pause below follows in that case
    // as well; a failed or timed out stop returns without it.
    if (auto stopped = stop_and_wait(system_, **service); !stopped) return stopped;
    system_.sleep(kPauseAfterStop);
    return {};
  }

  std::expected<void, Error> start() override {
    auto manager = open_manager_reworded(system_);
    if (!manager) return std::unexpected(std::move(manager).error());
    auto service = (*manager)->open(kServiceName, access::start | access::query_status);
    if (!service) return std::unexpected(std::move(service).error());
    // An accepted start request doesn't yet mean Running, hence the wait below; that is why the
    // handle asks for query_status besides start.
    if (auto started = (*service)->start(); !started) return started;
    return wait_for_state(system_, **service, ServiceState::Running, kStateTimeout);
  }

  // Sleeps before it looks, so the first check comes about 2 s after the call, and one bad check
  // ends the loop without trying the rest.
  bool wait_healthy() override {
    for (int i = 0; i < kHealthChecks; ++i) {
      system_.sleep(kHealthInterval);
      if (!running_now()) return false;
    }
    return true;
  }

 private:
  // Reconnects and reopens the service for each check. A failed connect, open or query counts the
  // same as a state other than Running.
  bool running_now() {
    auto manager = open_manager(system_);
    if (!manager) return false;
    auto service = (*manager)->open(kServiceName, access::query_status);
    if (!service) return false;
    auto state = (*service)->query();
    return state && *state == ServiceState::Running;
  }

  ServiceSystem& system_;
};

// A path resolved to its final absolute form; none when it cannot be resolved.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical needs the file to exist and follows symbolic links; the error_code overload turns a
  // missing file into an empty result instead of an exception.
  auto final_path = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return final_path;
}

}  // namespace

Error wrong_state(ServiceState seen, ServiceState target) {
  return Error(fmt::format("service is {}, expected {}; check the log",
                           service_state_name(seen),
                           service_state_name(target)));
}

Error context_open_service_manager(const Error& failure) {
  // No elevated shell helps on a system that has no service manager at all.
  if (failure == no_service_manager()) return failure;
  return Error(fmt::format(
      "cannot open the Windows service manager ({}); run this from an Administrator PowerShell",
      failure.message()));
}

std::expected<void, Error> wait_for_state(ServiceSystem& system, ServiceHandle& service,
                                          ServiceState target, std::chrono::seconds timeout) {
  const auto started = velk_platform::mono_now();
  for (;;) {
    auto state = service.query();
    if (!state) return std::unexpected(std::move(state).error());
    // The state is compared before the clock, so a target reached late still counts if a query
    // sees it. With a 30 s timeout and exact sleeps, a miss at 30.0 s leads to one more sleep, and
    // the query at 30.3 s either succeeds or gives the error.
    if (*state == target) return {};
    if (velk_platform::mono_now() - started > timeout) {
      return std::unexpected(wrong_state(*state, target));
    }
    system.sleep(kPollInterval);
  }
}

std::expected<void, Error> stays_running(ServiceSystem& system, ServiceHandle& service) {
  const auto running_since = velk_platform::mono_now();
  // Sleeps first because the caller has just seen Running. With exact sleeps the polls fall at
  // 0.3, 0.6 and so on: at 1.8 s the 2 s are not yet over, so a seventh poll at 2.1 s ends the
  // loop.
  do {
    system.sleep(kPollInterval);
    auto state = service.query();
    if (!state) return std::unexpected(std::move(state).error());
    if (*state != ServiceState::Running) {
      return std::unexpected(wrong_state(*state, ServiceState::Running));
    }
  } while (velk_platform::mono_now() - running_since < kSettleTime);
  return {};
}

std::expected<void, Error> stop_and_wait(ServiceSystem& system, ServiceHandle& service) {
  auto state = service.query();
  if (!state) return std::unexpected(std::move(state).error());
  // Returning early matters because Windows answers a stop control to a stopped service with an
  // error.
  if (*state == ServiceState::Stopped) return {};
  if (auto sent = service.stop(); !sent) return sent;
  return wait_for_state(system, service, ServiceState::Stopped, kStateTimeout);
}

std::unique_ptr<ServiceControl> make_service_control(ServiceSystem& system) {
  return std::make_unique<SystemServiceControl>(system);
}
std::unique_ptr<ServiceControl> make_service_control() {
  return make_service_control(real_service_system());
}

std::expected<void, Error> start_updater(ServiceSystem& system) {
  auto manager = open_manager(system);
  if (!manager) return std::unexpected(std::move(manager).error());
  // These are rights that kUpdaterSddl grants to Local Service, the time service's account; asking
  // for stop as well would make the open fail there.
  auto service = (*manager)->open(kUpdaterServiceName, access::start | access::query_status);
  if (!service) return std::unexpected(std::move(service).error());
  auto state = (*service)->query();
  if (!state) return std::unexpected(std::move(state).error());
  if (*state != ServiceState::Stopped) return {};
  return (*service)->start();
}
std::expected<void, Error> start_updater() {
  return start_updater(real_service_system());
}

bool is_installed_copy(ServiceSystem& system) {
  auto exe = system.current_exe();
  if (!exe) return false;
  const std::filesystem::path installed_path = windows_join(program_dir(system), "velkd.exe");
  auto running = resolved(*exe);
  auto installed = resolved(installed_path);
  // Both paths are resolved first, so links and relative parts make no difference. The file
  // identity below is consulted only when the resolved texts differ, as with C:\A\velkd.exe and
  // c:\a\velkd.exe.
  if (!running || !installed) return false;
  // The Windows build's C++ library resolves no case differences, which the file's identity
  // settles.
  if (*running != *installed && !same_file(*running, *installed)) return false;
  auto manager = open_manager(system);
  if (!manager) return false;
  // Opening the service with query_status is the proof that it exists; the handle is dropped at
  // once.
  return (*manager)->open(kUpdaterServiceName, access::query_status).has_value();
}
bool is_installed_copy() { return is_installed_copy(real_service_system()); }

}  // namespace velkd
