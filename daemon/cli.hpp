#pragma once
// The command line of velkd: the run options, the subcommands with their arguments, and the
// parser (built on CLI11, which stays inside cli.cpp) that turns the process's arguments into a
// typed `Cli`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/address.hpp"

#include "runtime/decimal.hpp"

namespace velkd {

inline constexpr std::string_view kProgram = "velkd";
inline constexpr std::string_view kAbout = "RiduZUD daemon";
// The root log target of the program.
inline constexpr std::string_view kMainTarget = "velkd";

// The options of a run of the time service: no subcommand, `run` and `service-run`.
struct RunArgs {
  std::filesystem::path config = "riduzud.toml";
  std::vector<velk_config::SocketAddr> listen;  // in command-line order
  std::optional<std::filesystem::path> log_file;
  std::string log_level = "info";
  std::uint64_t source_retry = 0;  // seconds

  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

struct Run {
  RunArgs args;
  friend bool operator==(const Run&, const Run&) = default;
};
struct ResetLogin {
  std::filesystem::path config = "riduzud.toml";
  friend bool operator==(const ResetLogin&, const ResetLogin&) = default;
};

struct Install {
  std::filesystem::path config;
  std::string log_level = "info";
  bool replace_w32time = false;
  bool no_start = false;
  friend bool operator==(const Install&, const Install&) = default;
};
struct Uninstall {
  bool restore_w32time = false;
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
struct ServiceStart {
  friend bool operator==(const ServiceStart&, const ServiceStart&) = default;
};
struct ServiceStop {
  friend bool operator==(const ServiceStop&, const ServiceStop&) = default;
};
struct ServiceStatus {
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};
using ServiceCommand = std::variant<Install, Uninstall, ServiceStart, ServiceStop, ServiceStatus>;

struct Service {
  ServiceCommand command;
  friend bool operator==(const Service&, const Service&) = default;
};
struct ServiceRun {
  RunArgs args;  // read again by the service entry from the process's arguments
  friend bool operator==(const ServiceRun&, const ServiceRun&) = default;
};
struct UpdaterRun {
  std::filesystem::path data;  // the data folder
  friend bool operator==(const UpdaterRun&, const UpdaterRun&) = default;
};

using DaemonCommand = std::variant<Run, ResetLogin, Service, ServiceRun, UpdaterRun>;

// Why a parse ended without a command line to act on: a help or version request (status 0,
// `message` is what goes to standard output) or a usage error (status 2, `message` is what goes
// to standard error). `message` ends with a line end.
struct CliError {
  int status = 2;
  std::string message;
};

struct Cli {
  std::optional<DaemonCommand> command;
  RunArgs run;  // the top-level run options; at their defaults when a subcommand is given

  // Parses `args` (the first one is the program's path) and converts the result. Never prints
  // and never ends the process. The service entries use it on the process's arguments.
  static std::expected<Cli, CliError> parse_process_args(std::span<const std::string> args);

  friend bool operator==(const Cli&, const Cli&) = default;
};

// What `velkd::main` does with its arguments: the parsed command line, or the exit status of a
// run that ended in the parser after it wrote its help, version or usage error to `out` (status
// 0) or `err` (status 2).
using ParseOutcome = std::variant<Cli, int>;
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err);

// Strict unsigned decimal numbers ("010" is ten; "-1", "0x10", "1.5" are refused).
using velk_runtime::parse_decimal;

}  // namespace velkd
