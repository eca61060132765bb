#pragma once
// A service manager, child programs and clocks for tests: services are records whose state
// follows simulated time, every call is recorded, and sleeping moves the simulated clocks.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/service/system.hpp"
#include "platform/time.hpp"

namespace velkd::testing {

using namespace std::chrono_literals;

// A service as the fake manager keeps it.
struct FakeService {
  ServiceState state = ServiceState::Stopped;
  // How long a stop or start takes; a start that `falls_back` ends in Stopped instead.
  std::chrono::milliseconds stop_takes = 600ms;
  std::chrono::milliseconds start_takes = 600ms;
  bool stop_hangs = false;  // stays StopPending after a stop
  bool refuses_stop = false;  // accepts no controls: a stop fails with 1052
  bool falls_back = false;
  // Set: a start reaches Running and then, this long after, Stopped (a service that fails
  // once it has loaded its configuration).
  std::optional<std::chrono::milliseconds> dies_after;
  bool deletable = true;
  bool deleted = false;
  // When set, answers every query instead of the state (its count is the query's number, from 1).
  std::function<std::expected<ServiceState, velk_runtime::Error>(int count)> on_query;
  int queries = 0;
  std::optional<ServiceConfig> config;
  std::string description;
  bool delayed_auto_start = false;
  std::optional<FailureActions> failure_actions;
  bool failure_on_non_crash = false;
  // Simulated instant at which a pending state ends.
  std::optional<velk_platform::MonoTime> settles_at;
  ServiceState settles_to = ServiceState::Stopped;
};

class FakeSystem final : public ServiceSystem {
 public:
  // With `manual_time` the process's clocks are a hand-driven source that only `sleep` moves;
  // without it (tests that run the daemon) the real clocks stay, and `sleep` really sleeps.
  explicit FakeSystem(bool manual_time = true);
  ~FakeSystem() override;

  // ---- what tests set up
  std::map<std::string, FakeService> services;
  std::optional<std::error_code> manager_failure;  // open_manager fails with it
  bool no_manager = false;  // open_manager fails as on a system without a service manager
  std::map<std::string, std::filesystem::path> env;
  std::optional<std::filesystem::path> exe;
  // Answers of child programs by their command line ("sc.exe stop W32Time"); default exit 0.
  std::map<std::string, std::expected<ProcessOutput, std::error_code>> programs;
  // Called after each status report (its number from 1) — tests send controls from here.
  std::function<void(const StatusReport&)> on_report;
  std::optional<std::size_t> fail_report;  // that report (from 1) fails
  bool fail_register = false;
  // Service calls by their record ("set_delayed_auto_start RiduZUD", "create RiduZUD 0x16")
  // that fail with the system error given.
  std::map<std::string, int> fail_calls;

  // ---- what tests read
  std::vector<std::string> calls;
  std::vector<StatusReport> reports;
  std::string registered_name;
  ControlHandler handler;
  int open_handles = 0;

  // Simulated time since the fake was made.
  std::chrono::nanoseconds elapsed() const;
  // Records a call; the failure `fail_calls` asks for, if any.
  std::optional<velk_runtime::Error> record(std::string call);
  // The calls that start with `prefix`.
  std::vector<std::string> calls_starting(std::string_view prefix) const;

  // ---- ServiceSystem
  std::expected<std::unique_ptr<ServiceManager>, velk_runtime::Error> open_manager(
      std::uint32_t access) override;
  std::expected<std::unique_ptr<StatusHandle>, velk_runtime::Error> register_handler(
      std::string_view name, ControlHandler handler) override;
  std::expected<ProcessOutput, velk_runtime::Error> run(
      std::string_view program, std::span<const std::string> arguments) override;
  std::expected<std::filesystem::path, std::error_code> current_exe() override;
  std::optional<std::filesystem::path> env_path(std::string_view name) override;
  void sleep(std::chrono::milliseconds duration) override;

  // The state a service shows now (settling a pending change whose time has come).
  ServiceState current(FakeService& service);
  velk_platform::ManualTimeSource time;

 private:
  std::optional<velk_platform::ScopedTimeSource> scope_;
  velk_platform::MonoTime start_;
};

// A service-manager failure with the system error `code`.
velk_runtime::Error winapi(int code);

}  // namespace velkd::testing
