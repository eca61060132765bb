#pragma once
// The `velkd service` subcommand: install, uninstall, start, stop and status of the RiduZUD
// Windows service. Everything runs on the calling thread and blocks; output goes to `out`, a
// failure is returned as an error value for the caller's error report.

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "daemon/cli.hpp"
#include "daemon/service/system.hpp"
#include "runtime/error.hpp"

namespace velkd {

inline constexpr std::string_view kServiceDisplayName = "RiduZUD Time Server";
inline constexpr std::string_view kServiceDescription =
    "RiduZUD: synchronizes the system clock (NTP/NTS) and serves time to the network.";
inline constexpr std::string_view kServiceAccount = "NT AUTHORITY\\LocalService";
inline constexpr std::string_view kUpdaterDisplayName = "RiduZUD Updater";
inline constexpr std::string_view kUpdaterDescription =
    "Installs signed RiduZUD updates when requested from the dashboard. Starts on demand and "
    "stops when done.";
// The usual service rights plus query, start and interrogate for Local Service (the time
// service's account), so the dashboard can start the updater.
inline constexpr std::string_view kUpdaterSddl =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)(A;;CCLCRPLO;;;LS)";
// Modify access for Local Service (S-1-5-19), inherited by new files and folders.
inline constexpr std::string_view kDataGrant = "*S-1-5-19:(OI)(CI)M";

// What the installation asks of the computer besides the service manager.
struct ComputerFacts {
  std::function<std::vector<std::string>()> w32time_running;
  std::function<std::vector<std::string>()> running_time_services;
  std::function<bool()> is_domain_controller;
};
ComputerFacts real_computer_facts();

// The service host's view of the system: the seam, the computer's facts, the output, and the
// removal of update leftovers from the program folder.
struct ServiceHost {
  ServiceSystem& system;
  ComputerFacts facts;
  std::ostream& out;
  std::function<void(const std::filesystem::path&)> clean_leftovers;
};

// The installed files, inside `data_dir` and `program_dir`.
struct InstallLayout {
  std::filesystem::path data_dir;
  std::filesystem::path program_dir;
  std::filesystem::path program() const;  // velkd.exe
  std::filesystem::path config() const;   // riduzud.toml
  std::filesystem::path backup() const;   // riduzud.toml.bak
  std::filesystem::path log() const;      // velkd.log
};
InstallLayout install_layout(ServiceSystem& system);

// The registrations of both services.
ServiceConfig time_service_config(const InstallLayout& layout, std::string_view log_level);
ServiceConfig updater_service_config(const InstallLayout& layout);

// Runs `program` with `arguments` and waits for it: "running {program}" with the system's error
// when it cannot be started; "{program} {arguments} failed: {out}{err}" when it ends with a
// status other than 0 (both outputs decoded as UTF-8 with replacements and trimmed).
std::expected<void, velk_runtime::Error> run_command(ServiceSystem& system,
                                                     std::string_view program,
                                                     std::span<const std::string> arguments);

// Appends at most one problem for a file the service could not use: relative, missing, or on
// a network share.
void check_service_path(std::vector<std::string>& problems, std::string_view label,
                        const std::filesystem::path& path);
// Whether a path's text names a file on another computer: \\server\share\... or
// \\?\UNC\server\share\... (either separator). The device paths \\?\C:\... and \\.\C:\...
// are local.
bool is_network_path(std::string_view text);
// The problems of every file the configuration names: [nts] cert and key, then each source's ca.
std::vector<std::string> service_path_problems(const velk_config::Config& config);

// The `service` subcommand.
std::expected<void, velk_runtime::Error> service_command(const ServiceCommand& command,
                                                         ServiceHost& host);
// With the system's own seam, facts and standard output.
std::expected<void, velk_runtime::Error> service_command(const ServiceCommand& command);

// `text` with invalid UTF-8 replaced by U+FFFD and white space trimmed at both ends.
std::string trimmed_utf8(std::string_view text);

}  // namespace velkd
