#pragma once
// The command line of velkctl: its three subcommands with their arguments, the parser built on
// CLI11, and the dispatch to the subcommands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/error.hpp"

#include "runtime/decimal.hpp"

namespace velkctl {

inline constexpr std::string_view kProgram = "velkctl";
inline constexpr std::string_view kVersion = "0.1.0";

struct Query {
  std::string server;
  std::uint32_t samples = 4;
  bool nts = false;
  std::optional<std::filesystem::path> ca;
};

struct CheckConfig {
  std::string path = "riduzud.toml";  // as typed; printed unchanged
};

struct GenCert {
  std::vector<std::string> names;  // at least one
  std::filesystem::path out = ".";
};

struct Cli {
  std::variant<Query, CheckConfig, GenCert> command;
};

// Strict unsigned decimal numbers ("010" is ten; "-1", "0x10", "1.5" are refused).
using velk_runtime::parse_decimal;

// The outcome of reading the command line: the parsed command, or the exit status of a run
// that ended in the parser (help or version: 0, written to `out`; a usage error: 2, written to
// `err`; no argument at all: the help on `err` and 2).
using ParseOutcome = std::variant<Cli, int>;
ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err);

// Runs the chosen subcommand.
std::expected<void, velk_runtime::Error> dispatch(const Cli& cli);

}  // namespace velkctl
