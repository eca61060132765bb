// The command line of velkd: parsed values, usage errors and help, read through the same
// function the service entries use.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/cli.hpp"
#include "daemon/foreground.hpp"

namespace velkd {
namespace {

// Puts the program name in front, where argv[0] would be, so each case lists only the words typed
// after it. The vector is taken by value because it is changed here; the caller's copy stays
// intact for messages.
std::expected<Cli, CliError> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "velkd");
  return Cli::parse_process_args(words);
}

// The result is dereferenced unchecked, so pass only text that parses as an IP address with a
// port.
velk_config::SocketAddr addr(std::string_view text) { return *velk_config::SocketAddr::parse(text); }

// Expected value for words that name a subcommand. The run member keeps its defaults, so the
// comparison also catches options that land there by mistake.
Cli with_command(DaemonCommand command) {
  Cli cli;
  cli.command = std::move(command);
  return cli;
}

// Expected value for words without a subcommand: the options land in cli.run and command keeps its
// default.
Cli with_run(RunArgs args) {
  Cli cli;
  cli.run = std::move(args);
  return cli;
}

// The default arguments repeat what the parser fills in for options that are not given, such as
// level "info" and a retry of 0. The path has no default here, so rows without --config must spell
// out riduzud.toml.
RunArgs run_args(std::filesystem::path config, std::vector<velk_config::SocketAddr> listen = {},
                 std::optional<std::filesystem::path> log_file = std::nullopt,
                 std::string log_level = "info", std::uint64_t source_retry = 0) {
  return RunArgs{std::move(config), std::move(listen), std::move(log_file), std::move(log_level),
                 source_retry};
}

// Each row compares a whole Cli, so a value stored in the wrong member fails just like one that is
// missing.
TEST(Cli, ParsesEveryCommandIntoItsValues) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<std::string> words;
    Cli expected;
  };
  // The --listen row mixes the separate and the "=" form and expects both addresses in one list,
  // in the order given. Rows starting directly with an option expect it in cli.run, while the same
  // option after "run" belongs to the command.
  const std::vector<Case> cases = {
      {{}, Cli{}},
      {{"run"}, with_command(velkd::Run{})},
      {{"run", "--config", "a.toml"}, with_command(velkd::Run{run_args("a.toml")})},
      {{"-c", "a.toml"}, with_run(run_args("a.toml"))},
      {{"--listen", "127.0.0.1:1123", "--listen=[::1]:1124"},
       with_run(run_args("riduzud.toml", {addr("127.0.0.1:1123"), addr("[::1]:1124")}))},
      {{"--log-file", "logs/velkd.log", "--log-level", "velkd=debug"},
       with_run(run_args("riduzud.toml", {}, "logs/velkd.log", "velkd=debug"))},
      // Numbers are decimal whatever their leading zeros; the largest 64-bit value is taken.
      {{"--source-retry", "010"}, with_run(run_args("riduzud.toml", {}, {}, "info", 10))},
      {{"--source-retry", "+90"}, with_run(run_args("riduzud.toml", {}, {}, "info", 90))},
      {{"--source-retry", "18446744073709551615"},
       with_run(run_args("riduzud.toml", {}, {}, "info", max))},
      {{"reset-login"}, with_command(ResetLogin{})},
      {{"reset-login", "-c", "x/riduzud.toml"}, with_command(ResetLogin{"x/riduzud.toml"})},
      {{"service", "install", "-c", "C:\\x\\riduzud.toml", "--replace-w32time", "--no-start"},
       with_command(Service{Install{"C:\\x\\riduzud.toml", "info", true, true}})},
      {{"service", "install", "--config", "a.toml", "--log-level", "debug"},
       with_command(Service{Install{"a.toml", "debug", false, false}})},
      {{"service", "uninstall"}, with_command(Service{Uninstall{false}})},
      {{"service", "uninstall", "--restore-w32time"}, with_command(Service{Uninstall{true}})},
      {{"service", "start"}, with_command(Service{ServiceStart{}})},
      {{"service", "stop"}, with_command(Service{ServiceStop{}})},
      {{"service", "status"}, with_command(Service{ServiceStatus{}})},
      {{"service-run", "--config", "x", "--source-retry", "180"},
       with_command(ServiceRun{run_args("x", {}, {}, "info", 180)})},
      {{"updater-run", "--data", "D:\\data"}, with_command(UpdaterRun{"D:\\data"})},
  };
  for (const Case& c : cases) {
    const std::string line = ::testing::PrintToString(c.words);
    auto parsed = parse(c.words);
    // An ASSERT leaves the test at once, which keeps the dereference below from touching a result
    // without a value. The streamed error is evaluated only on failure, when there is one to read.
    ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error().message;
    EXPECT_TRUE(*parsed == c.expected) << line;
  }
}

// Help and version requests also come back as errors, but with status 0, so the status has to be
// checked as well as the failure.
TEST(Cli, UsageErrorsEndWithStatusTwo) {
  // The rows fail for different reasons: misplaced, repeated, unknown or missing words, and values
  // of the wrong form or size. For example, 18446744073709551616 is one more than the largest
  // value the parsing test accepts.
  const std::vector<std::vector<std::string>> cases = {
      {"--config", "a.toml", "run"},                // run options before a subcommand
      {"--source-retry", "5", "service", "status"},
      {"-c", "a.toml", "-c", "b.toml"},             // a single option given twice
      {"run", "--log-level", "info", "--log-level", "debug"},
      {"--listen", "localhost:123"},                // host names are not socket addresses
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:1", "127.0.0.1:2"},   // one value per occurrence
      {"--source-retry", "-1"},
      {"--source-retry", "0x10"},
      {"--source-retry", "1.5"},
      {"--source-retry", "abc"},
      {"--source-retry", ""},
      {"--source-retry", "18446744073709551616"},   // beyond 64 bits
      {"--source-retry"},
      {"--bogus"},
      {"bogus"},
      {"run", "--version"},                         // the version belongs to the program alone
      {"run", "run"},
      {"reset-login", "--listen", "127.0.0.1:1"},   // no option is inherited
      {"service", "install"},                       // --config is required
      {"service", "bogus"},
      {"updater-run"},                              // --data is required
      {"updater-run", "--data", "a", "--data", "b"},
      {"help", "bogus"},
      {"help", "service-run"},                      // hidden commands have no help entry
  };
  for (const auto& words : cases) {
    auto parsed = parse(words);
    const std::string line = ::testing::PrintToString(words);
    // error() may be read only when there is no value, hence the ASSERT before the two checks.
    ASSERT_FALSE(parsed.has_value()) << line;
    EXPECT_EQ(parsed.error().status, 2) << line;
    EXPECT_FALSE(parsed.error().message.empty()) << line;
  }
}

// A bad filter is refused at install time. The four texts have an unknown level, a doubled "=", an
// empty target and a space where no separator is allowed.
TEST(Cli, InstallRefusesALogFilterTheServiceCouldNotRead) {
  for (const char* level : {"velkd=loud", "velkd==debug", "=info", "velkd debug"}) {
    auto parsed = parse({"service", "install", "--config", "a.toml", "--log-level", level});
    ASSERT_FALSE(parsed.has_value()) << level;
    EXPECT_EQ(parsed.error().status, 2) << level;
    // Only the start is compared: it must name the option and quote the rejected value, while the
    // reason after the last colon is free to change.
    EXPECT_TRUE(parsed.error().message.starts_with(
        fmt::format("error: --log-level: invalid value '{}': ", level)))
        << parsed.error().message;
  }
  // A general level followed by a level for one target is valid, and the text must be stored
  // exactly as typed.
  auto targeted = parse({"service", "install", "--config", "a.toml", "--log-level",
                         "warn,velkd::sync=debug"});
  ASSERT_TRUE(targeted.has_value());
  // std::get throws when the variant holds another alternative, so a wrongly chosen command also
  // fails the test here.
  EXPECT_EQ(std::get<Install>(std::get<Service>(*targeted->command).command).log_level,
            "warn,velkd::sync=debug");
}

// The text is the help of the service command, yet the status is 2 and not the 0 of an explicit
// --help, because a required subcommand is missing.
TEST(Cli, ServiceAloneShowsItsHelpAsAUsageError) {
  auto parsed = parse({"service"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().status, 2);
  const std::string& text = parsed.error().message;
  EXPECT_NE(text.find("Usage: velkd service"), std::string::npos) << text;
  for (const char* sub : {"install", "uninstall", "start", "stop", "status"}) {
    EXPECT_NE(text.find(sub), std::string::npos) << sub;
  }
}

// Help takes the error path with status 0. One form is checked against fixed text and the others
// are compared with it, so the wording is stated once.
TEST(Cli, HelpListsVisibleCommandsAndEveryWayToAskForItAgrees) {
  auto help = parse({"--help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  const std::string& text = help.error().message;
  // The spaces around the command names make them match as separate words: " run " is not found
  // inside "service-run". The "=" parts check that the defaults are shown.
  for (const char* shown : {"RiduZUD daemon", "Usage: velkd", " run ", " reset-login ",
                            " service ", " help ", "--config CONFIG=riduzud.toml",
                            "--listen LISTEN", "--log-file LOG_FILE", "--log-level LOG_LEVEL=info",
                            "VELKD_LOG", "--source-retry SOURCE_RETRY=0"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  }
  // The hidden commands still parse, as the first test shows, but must not be listed.
  EXPECT_EQ(text.find("service-run"), std::string::npos);
  EXPECT_EQ(text.find("updater-run"), std::string::npos);

  auto help_command = parse({"help"});
  ASSERT_FALSE(help_command.has_value());
  EXPECT_EQ(help_command.error().status, 0);
  EXPECT_EQ(help_command.error().message, text);

  auto install_flag = parse({"service", "install", "--help"});
  auto install_word = parse({"help", "service", "install"});
  // "help" is accepted at the nested level too, where its argument is looked up among the service
  // commands.
  auto install_nested = parse({"service", "help", "install"});
  ASSERT_FALSE(install_flag.has_value());
  ASSERT_FALSE(install_word.has_value());
  ASSERT_FALSE(install_nested.has_value());
  EXPECT_NE(install_flag.error().message.find("Usage: velkd service install"), std::string::npos)
      << install_flag.error().message;
  EXPECT_EQ(install_word.error().message, install_flag.error().message);
  EXPECT_EQ(install_nested.error().message, install_flag.error().message);
  EXPECT_EQ(install_word.error().status, 0);
}

TEST(Cli, VersionIsTheProgramsNameAndVersion) {
  for (const char* flag : {"--version", "-V"}) {
    auto parsed = parse({flag});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().status, 0);
    // The whole text is compared, including the final newline, so a new version number has to be
    // entered here too.
    EXPECT_EQ(parsed.error().message, "velkd 0.1.0\n");
  }
}

// Follows the run arguments one step further, into the options the daemon is started with.
TEST(Cli, DaemonOptionsTakeTheRunArgsAndSaturateTheRetryWindow) {
  const DaemonOptions options =
      daemon_options(run_args("a.toml", {addr("127.0.0.1:1123")}, "x.log", "debug", 90));
  EXPECT_EQ(options.config, std::filesystem::path("a.toml"));
  EXPECT_EQ(options.listen, std::vector{addr("127.0.0.1:1123")});
  EXPECT_EQ(options.source_retry, std::chrono::seconds(90));

  const DaemonOptions huge = daemon_options(
      run_args("a.toml", {}, {}, "info", std::numeric_limits<std::uint64_t>::max()));
  // The largest unsigned 64-bit count does not fit the signed count of std::chrono::seconds. A
  // plain cast to a signed 64-bit count would give -1, so the conversion must stop at the maximum.
  EXPECT_EQ(huge.source_retry, std::chrono::seconds::max());
}

TEST(Cli, DecimalNumbers) {
  struct Case {
    std::string_view text;
    // The limit is inclusive: with 10, the text "10" is taken and "11" refused.
    std::uint64_t max;
    // Empty when the text must be refused.
    std::optional<std::uint64_t> value;
  };
  // Some limits are wide on purpose, so that the form and not the size causes the refusal: "1e3"
  // would be 1000, well below 10000, and "0x10" would be 16, below 100. A single leading plus is
  // allowed, but digits must follow it.
  const std::vector<Case> cases = {
      {"0", 10, 0},       {"010", 100, 10}, {"+7", 10, 7},  {"10", 10, 10},
      {"11", 10, {}},     {"", 10, {}},     {"+", 10, {}},  {"-1", 10, {}},
      {"0x10", 100, {}},  {"1.5", 10, {}},  {" 1", 10, {}}, {"1e3", 10000, {}},
  };
  for (const Case& c : cases) {
    auto r = parse_decimal(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      EXPECT_FALSE(r.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace velkd
