#pragma once
// How velkd talks to the Windows service manager outside installation and removal: the updater
// stops, starts and watches the time service through `ServiceControl`; the daemon's update
// staging starts the updater and asks whether this is the installed copy. Every call blocks the
// calling thread (the waits poll and sleep on it) and closes every handle it opened before it
// returns.

#include <chrono>
#include <expected>
#include <memory>

#include "daemon/service/system.hpp"
#include "runtime/error.hpp"

namespace velkd {

inline constexpr std::string_view kServiceName = "RiduZUD";
inline constexpr std::string_view kUpdaterServiceName = "RiduZUDUpdater";

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Stops the time service, waits up to 30 s for Stopped, then pauses 1 s.
  virtual std::expected<void, velk_runtime::Error> stop() = 0;
  // Starts the time service and waits up to 30 s for Running.
  virtual std::expected<void, velk_runtime::Error> start() = 0;
  // True when the time service is seen Running at 8 checks 2 s apart; never reports an error.
  virtual bool wait_healthy() = 0;
};

// The real one (the system's service manager).
std::unique_ptr<ServiceControl> make_service_control();
// The same, talking to the service manager of `system` (tests hand in a fake).
std::unique_ptr<ServiceControl> make_service_control(ServiceSystem& system);

// Starts the updater service when it is stopped; succeeds without doing anything in any other
// state. Does not wait for it to run.
std::expected<void, velk_runtime::Error> start_updater();
std::expected<void, velk_runtime::Error> start_updater(ServiceSystem& system);

// True when the running program is the installed velkd.exe of the program folder and the
// updater service exists; every failure gives false.
bool is_installed_copy();
bool is_installed_copy(ServiceSystem& system);

// Polls the service every 300 ms until it is in `target`; fails with "service is {}, expected
// {}; check the log" once more than `timeout` has passed on the monotonic clock (exactly
// `timeout` still counts as in time). The first query is made at once.
std::expected<void, velk_runtime::Error> wait_for_state(ServiceSystem& system,
                                                        ServiceHandle& service,
                                                        ServiceState target,
                                                        std::chrono::seconds timeout);

// For a service that has just reported Running, which it does before it has loaded its
// configuration: polls it every 300 ms for about 2 s more and fails with "service is {},
// expected Running; check the log" as soon as it is seen in another state (it stopped again).
std::expected<void, velk_runtime::Error> stays_running(ServiceSystem& system,
                                                       ServiceHandle& service);

// Leaves a stopped service alone; otherwise sends the stop control and waits up to 30 s for
// Stopped.
std::expected<void, velk_runtime::Error> stop_and_wait(ServiceSystem& system,
                                                       ServiceHandle& service);

// The wait's failure text: "service is {seen}, expected {target}; check the log".
velk_runtime::Error wrong_state(ServiceState seen,
                                ServiceState target);

// "cannot open the Windows service manager ({}); run this from an Administrator PowerShell"
// with the failure's own message ("IO error in winapi call"); its causes are not kept. On a
// system without a service manager the failure (`no_service_manager()`) stays as it is.
velk_runtime::Error context_open_service_manager(const velk_runtime::Error& failure);

}  // namespace velkd
