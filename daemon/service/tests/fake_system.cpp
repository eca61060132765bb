/*
 * Simulates in memory a Windows service manager, status reporting, child programs and an
 * environment for tests. FakeSystem owns the data; the manager, service and status handles it
 * gives out refer back to it, so it must outlive them. Service calls append a text record to
 * `calls` and then read or change the FakeService kept under the service's name. Starts and stops
 * set a pending state with an end time, and the change is applied lazily, when `current` is next
 * asked for the state after that time.
 */
#include "daemon/service/tests/fake_system.hpp"

#include <thread>

#include <fmt/format.h>

namespace velkd::testing {

namespace {

constexpr int kServiceDoesNotExist = static_cast<int>(kErrorServiceDoesNotExist);
constexpr int kServiceAlreadyRunning = static_cast<int>(kErrorServiceAlreadyRunning);
constexpr int kServiceNotActive = static_cast<int>(kErrorServiceNotActive);
constexpr int kAccessDenied = 5;
constexpr int kInvalidServiceControl = 1052;

// Looks its service up by name on each call instead of keeping a pointer. Construction and
// destruction keep `open_handles` balanced, so a test can notice a handle left open.
class FakeHandle final : public ServiceHandle {
 public:
  FakeHandle(FakeSystem& system, std::string name) : system_(system), name_(std::move(name)) {
    ++system_.open_handles;
  }
  ~FakeHandle() override {
    --system_.open_handles;
    system_.calls.push_back("close " + name_);
  }

  std::expected<ServiceState, velk_runtime::Error> query() override {
    system_.calls.push_back("query " + name_);
    FakeService& s = service();
    // Counted before the answer, so `on_query` receives 1 for the first query. With `on_query`
    // set, the simulated state is neither read nor settled here.
    ++s.queries;
    if (s.on_query) return s.on_query(s.queries);
    return system_.current(s);
  }
  std::expected<void, velk_runtime::Error> stop() override {
    system_.calls.push_back("stop " + name_);
    FakeService& s = service();
    // The settled state is checked first: a service already Stopped answers not-active even if it
    // also refuses stops.
    if (system_.current(s) == ServiceState::Stopped) return std::unexpected(winapi(kServiceNotActive));
    if (s.refuses_stop) return std::unexpected(winapi(kInvalidServiceControl));
    s.state = ServiceState::StopPending;
    if (!s.stop_hangs) {
      // The stop only begins here. With the default 600 ms, a query at 599 ms still shows
      // StopPending and one at 600 ms shows Stopped.
      s.settles_at = velk_platform::mono_now() + s.stop_takes;
      s.settles_to = ServiceState::Stopped;
    }
    return {};
  }
  std::expected<void, velk_runtime::Error> start() override {
    // An injected failure comes before the state check and leaves the service untouched.
    if (auto failure = system_.record("start " + name_)) return std::unexpected(*failure);
    FakeService& s = service();
    // Pending states count as already running too, since anything but Stopped is turned away.
    if (system_.current(s) != ServiceState::Stopped) {
      return std::unexpected(winapi(kServiceAlreadyRunning));
    }
    s.state = ServiceState::StartPending;
    s.settles_at = velk_platform::mono_now() + s.start_takes;
    s.settles_to = s.falls_back ? ServiceState::Stopped : ServiceState::Running;
    return {};
  }
  // This setter and those below record the call, return the injected failure if there is one, and
  // only then store the value, so a failed call keeps the old setting.
  std::expected<void, velk_runtime::Error> change_config(const ServiceConfig& config) override {
    if (auto failure = system_.record("change_config " + name_)) return std::unexpected(*failure);
    service().config = config;
    return {};
  }
  std::expected<void, velk_runtime::Error> set_description(std::string_view text) override {
    if (auto failure = system_.record("set_description " + name_)) return std::unexpected(*failure);
    service().description = std::string(text);
    return {};
  }
  std::expected<void, velk_runtime::Error> set_delayed_auto_start(bool on) override {
    if (auto failure = system_.record("set_delayed_auto_start " + name_)) return std::unexpected(*failure);
    service().delayed_auto_start = on;
    return {};
  }
  std::expected<void, velk_runtime::Error> set_failure_actions(const FailureActions& a) override {
    if (auto failure = system_.record("set_failure_actions " + name_)) return std::unexpected(*failure);
    service().failure_actions = a;
    return {};
  }
  std::expected<void, velk_runtime::Error> set_failure_actions_on_non_crash(bool on) override {
    if (auto failure = system_.record("set_failure_actions_on_non_crash " + name_)) return std::unexpected(*failure);
    service().failure_on_non_crash = on;
    return {};
  }
  std::expected<void, velk_runtime::Error> remove() override {
    system_.calls.push_back("remove " + name_);
    FakeService& s = service();
    if (!s.deletable) return std::unexpected(winapi(kAccessDenied));
    // The record is marked, not erased, so handles still open can find it with `at`; `open` treats
    // the mark as not installed.
    s.deleted = true;
    return {};
  }

 private:
  FakeService& service() { return system_.services.at(name_); }
  FakeSystem& system_;
  std::string name_;
};

class FakeManager final : public ServiceManager {
 public:
  explicit FakeManager(FakeSystem& system) : system_(system) { ++system_.open_handles; }
  ~FakeManager() override {
    --system_.open_handles;
    system_.calls.push_back("close manager");
  }
  std::expected<std::unique_ptr<ServiceHandle>, velk_runtime::Error> open(
      std::string_view name, std::uint32_t access) override {
    // The access mask is recorded in hex: rights of 4 on `abc` give `open abc 0x4`.
    system_.calls.push_back(fmt::format("open {} {:#x}", name, access));
    auto it = system_.services.find(std::string(name));
    if (it == system_.services.end() || it->second.deleted) {
      return std::unexpected(winapi(kServiceDoesNotExist));
    }
    return std::make_unique<FakeHandle>(system_, std::string(name));
  }
  std::expected<std::unique_ptr<ServiceHandle>, velk_runtime::Error> create(
      const ServiceConfig& config, std::uint32_t access) override {
    if (auto failure = system_.record(fmt::format("create {} {:#x}", config.name, access))) {
      return std::unexpected(*failure);
    }
    // A default record, which is Stopped, replaces any entry of the same name, so a deleted
    // service can be created again.
    FakeService s;
    s.config = config;
    system_.services[config.name] = s;
    return std::make_unique<FakeHandle>(system_, config.name);
  }

 private:
  FakeSystem& system_;
};

class FakeStatus final : public StatusHandle {
 public:
  explicit FakeStatus(FakeSystem& system) : system_(system) {}
  std::expected<void, velk_runtime::Error> report(const StatusReport& status) override {
    // Stored before the failure check, so size() is this report's number counted from 1. A failed
    // report stays in `reports` but does not reach `on_report`.
    system_.reports.push_back(status);
    if (system_.fail_report && *system_.fail_report == system_.reports.size()) {
      return std::unexpected(winapi(6));
    }
    if (system_.on_report) system_.on_report(status);
    return {};
  }

 private:
  FakeSystem& system_;
};

}  // namespace

velk_runtime::Error winapi(int code) {
  return winapi_error(std::error_code(code, std::system_category()));
}

FakeSystem::FakeSystem(bool manual_time) {
  // The manual clock must be in place before `start_` is read, or `elapsed` would subtract a real
  // instant from a simulated one.
  if (manual_time) scope_.emplace(time);
  start_ = velk_platform::mono_now();
}
FakeSystem::~FakeSystem() = default;

std::chrono::nanoseconds FakeSystem::elapsed() const {
  return velk_platform::mono_now() - start_;
}

std::optional<velk_runtime::Error> FakeSystem::record(std::string call) {
  // Looked up before the move below, which may leave `call` empty.
  const auto failing = fail_calls.find(call);
  calls.push_back(std::move(call));
  if (failing == fail_calls.end()) return std::nullopt;
  return winapi(failing->second);
}

std::vector<std::string> FakeSystem::calls_starting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    // Plain text comparison: the prefix `open` also matches `open_manager 0x1`, but with a
    // trailing space it does not.
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

ServiceState FakeSystem::current(FakeService& s) {
  if (s.settles_at && velk_platform::mono_now() >= *s.settles_at) {
    const velk_platform::MonoTime reached = *s.settles_at;
    s.state = s.settles_to;
    s.settles_at.reset();
    if (s.state == ServiceState::Running && s.dies_after) {
      // Counted from when Running was reached, not from this call, so a late query is still right:
      // with a 600 ms start and `dies_after` of 200 ms, a first query at 1000 ms passes Running
      // and returns Stopped, due at 800 ms. The recursion ends there because its target is
      // Stopped.
      s.settles_at = reached + *s.dies_after;
      s.settles_to = ServiceState::Stopped;
      return current(s);
    }
  }
  return s.state;
}

std::expected<std::unique_ptr<ServiceManager>, velk_runtime::Error> FakeSystem::open_manager(
    std::uint32_t access) {
  // Recorded before the failures, so refused attempts show up too. `manager_failure` wins over
  // `no_manager`.
  calls.push_back(fmt::format("open_manager {:#x}", access));
  if (manager_failure) return std::unexpected(winapi_error(*manager_failure));
  if (no_manager) return std::unexpected(no_service_manager());
  return std::make_unique<FakeManager>(*this);
}

std::expected<std::unique_ptr<StatusHandle>, velk_runtime::Error> FakeSystem::register_handler(
    std::string_view name, ControlHandler h) {
  calls.push_back(fmt::format("register {}", name));
  if (fail_register) return std::unexpected(winapi(1063));
  registered_name = std::string(name);
  handler = std::move(h);
  return std::make_unique<FakeStatus>(*this);
}

std::expected<ProcessOutput, velk_runtime::Error> FakeSystem::run(
    std::string_view program, std::span<const std::string> arguments) {
  // The key is the program and its arguments joined by single spaces without quoting, so the
  // argument `a b` looks like two arguments. A line not in `programs` succeeds with a default
  // output.
  std::string line(program);
  for (const auto& a : arguments) line += " " + a;
  calls.push_back("run " + line);
  if (auto it = programs.find(line); it != programs.end()) {
    if (!it->second) return std::unexpected(velk_runtime::to_error(it->second.error()));
    return *it->second;
  }
  return ProcessOutput{};
}

std::expected<std::filesystem::path, std::error_code> FakeSystem::current_exe() {
  if (!exe) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return *exe;
}

std::optional<std::filesystem::path> FakeSystem::env_path(std::string_view name) {
  // A variable set to an empty string is returned as a value, not as missing.
  if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
  return std::nullopt;
}

void FakeSystem::sleep(std::chrono::milliseconds duration) {
  calls.push_back(fmt::format("sleep {}", duration.count()));
  if (scope_) {
    time.advance(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace velkd::testing
