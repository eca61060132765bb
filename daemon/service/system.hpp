#pragma once
// The Windows service manager and the few other system services the service host needs (the
// running program's path, environment values, child programs, sleeping), behind one seam.
//
// `real_service_system()` talks to the system: on Windows the service control manager
// (OpenSCManagerW, OpenServiceW, CreateServiceW, ...), CreateProcessW and GetModuleFileNameW; on
// other systems every service-manager call fails with `no_service_manager()`, while child
// programs, the program path and the environment work. Tests replace the whole seam with a fake
// that records the calls.
//
// A failed service-manager call is the error "IO error in winapi call" (or, for the common
// service-manager errors, words that say what happened) with the system's error text as its
// cause. Handles close when their object is destroyed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/error.hpp"

namespace velkd {

// A service's current state, with the service manager's numbers.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};
// "Stopped", "StartPending", ... ; a number outside the table shows as "Unknown(n)".
std::string service_state_name(ServiceState state);

// Access rights, with the service manager's numbers.
namespace manager_access {
inline constexpr std::uint32_t connect = 0x0001;         // SC_MANAGER_CONNECT
inline constexpr std::uint32_t create_service = 0x0002;  // SC_MANAGER_CREATE_SERVICE
}  // namespace manager_access
namespace service_access {
inline constexpr std::uint32_t change_config = 0x0002;  // SERVICE_CHANGE_CONFIG
inline constexpr std::uint32_t query_status = 0x0004;   // SERVICE_QUERY_STATUS
inline constexpr std::uint32_t start = 0x0010;          // SERVICE_START
inline constexpr std::uint32_t stop = 0x0020;           // SERVICE_STOP
inline constexpr std::uint32_t remove = 0x10000;        // DELETE
}  // namespace service_access

// Start types and the status-report numbers used by the service host.
inline constexpr std::uint32_t kAutoStart = 2;    // SERVICE_AUTO_START
inline constexpr std::uint32_t kDemandStart = 3;  // SERVICE_DEMAND_START
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 15;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptShutdown = 0x4;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorServiceSpecific = 1066;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;

// A failed service-manager call: its one-line text with `cause` (the system's error) as its
// cause. The text is "IO error in winapi call", except for the common service-manager errors an
// administrator meets, which read as words: already running (1056), not installed (1060), not
// running (1062), marked for deletion (1072).
velk_runtime::Error winapi_error(const std::error_code& cause);
// The error of every service-manager call on a system without one: "Windows services are not
// available on this system" (in place of the one-line winapi text, so messages that show only
// the outermost text still say why).
velk_runtime::Error no_service_manager();

// What a service is registered with. The command line is `program` and `arguments` joined by
// `command_line`.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::uint32_t start_type = kDemandStart;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<std::string> account;  // none: the local system account
};

// Failure actions: each action restarts the service after `restart_delay`.
struct FailureActions {
  std::chrono::seconds reset_period{0};
  std::chrono::milliseconds restart_delay{0};
  std::uint32_t restarts = 0;
};

// An open service. Closed on destruction.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual std::expected<ServiceState, velk_runtime::Error> query() = 0;
  // ControlService with SERVICE_CONTROL_STOP (the status it hands back is not used).
  virtual std::expected<void, velk_runtime::Error> stop() = 0;
  // StartServiceW with no arguments.
  virtual std::expected<void, velk_runtime::Error> start() = 0;
  virtual std::expected<void, velk_runtime::Error> change_config(const ServiceConfig& config) = 0;
  virtual std::expected<void, velk_runtime::Error> set_description(std::string_view text) = 0;
  virtual std::expected<void, velk_runtime::Error> set_delayed_auto_start(bool on) = 0;
  virtual std::expected<void, velk_runtime::Error> set_failure_actions(const FailureActions& a) = 0;
  // Whether a stop with an error exit code counts as a failure.
  virtual std::expected<void, velk_runtime::Error> set_failure_actions_on_non_crash(bool on) = 0;
  // DeleteService: marks the service for deletion.
  virtual std::expected<void, velk_runtime::Error> remove() = 0;
};

// An open service manager on the local computer. Closed on destruction; services opened from
// it are destroyed first by their owners.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::expected<std::unique_ptr<ServiceHandle>, velk_runtime::Error> open(
      std::string_view name, std::uint32_t access) = 0;
  virtual std::expected<std::unique_ptr<ServiceHandle>, velk_runtime::Error> create(
      const ServiceConfig& config, std::uint32_t access) = 0;
};

// The status record a service reports (type: own process; checkpoint 0).
struct StatusReport {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_exit_code = 0;
  std::chrono::milliseconds wait_hint{0};
  friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// A service's registration with the manager after its control handler was registered.
class StatusHandle {
 public:
  virtual ~StatusHandle() = default;
  virtual std::expected<void, velk_runtime::Error> report(const StatusReport& status) = 0;
};

// A control handler: (control) -> result code. It stays valid until the process ends.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// What a child program printed and how it ended.
struct ProcessOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

class ServiceSystem {
 public:
  virtual ~ServiceSystem() = default;
  // OpenSCManagerW on the local computer with `access`.
  virtual std::expected<std::unique_ptr<ServiceManager>, velk_runtime::Error> open_manager(
      std::uint32_t access) = 0;
  // RegisterServiceCtrlHandlerExW for `name`, valid on a service thread only.
  virtual std::expected<std::unique_ptr<StatusHandle>, velk_runtime::Error> register_handler(
      std::string_view name, ControlHandler handler) = 0;
  // Runs `program` with `arguments`, waits for it and collects its output. A program named
  // without a folder is a system program: on Windows it runs from the system folder only (the
  // search path would try the program's own folder and the current folder first), elsewhere it
  // is looked up on the search path. The error says why it could not be started.
  virtual std::expected<ProcessOutput, velk_runtime::Error> run(
      std::string_view program, std::span<const std::string> arguments) = 0;
  // The running program's path as the system reports it.
  virtual std::expected<std::filesystem::path, std::error_code> current_exe() = 0;
  // An environment variable's value; none when it is not set.
  virtual std::optional<std::filesystem::path> env_path(std::string_view name) = 0;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The system's own.
ServiceSystem& real_service_system();

// Runs the service control dispatcher (StartServiceCtrlDispatcherW) with one service, `name`,
// whose entry is `entry`; returns when the service has stopped. Fails at once when the process
// was not started by the service manager (or there is none).
std::expected<void, velk_runtime::Error> run_service_dispatcher(std::string_view name,
                                                                std::function<void()> entry);

// Copies `from` over `to` (replacing it). Windows: CopyFileW, since the C++ library's copy with
// overwriting takes every two files there for the same one.
std::error_code copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);
// Whether both paths name one existing file (same volume and file number on Windows, same device
// and inode elsewhere); false when either can't be opened.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The process's own arguments, the program's path first, as UTF-8.
std::vector<std::string> process_arguments();

// The command line of a program and its arguments, Windows style: separated by single blanks,
// each item that is empty or holds a blank, tab, line feed, vertical tab or double quote is
// quoted (backslashes before a quote and at the end doubled, quotes escaped), others as they are.
std::string command_line(std::string_view program, std::span<const std::string> arguments);

}  // namespace velkd
