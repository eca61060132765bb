#include "daemon/cli.hpp"

#include <algorithm>
#include <limits>
#include <ostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "daemon/daemon.hpp"
#include "runtime/cli_number.hpp"
#include "runtime/log.hpp"
#include "velk/initial_password.hpp"

namespace velkd {

namespace {

// One strict socket address: a.b.c.d:port or [v6]:port; host names are refused.
CLI::Validator socket_address_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (velk_config::SocketAddr::parse(text)) return {};
        return fmt::format("invalid value '{}': invalid socket address syntax", text);
      },
      "", "socket address");
}

// A log filter as the service will read it from its command line: refused here, before the
// installation changes anything, rather than by a service that then can't log why it stopped.
CLI::Validator log_filter_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        auto filter = velk_runtime::log::Filter::parse(text);
        if (filter) return {};
        return fmt::format("invalid value '{}': {}", text, filter.error());
      },
      "", "log filter");
}

// A value option that may appear once (CLI11's default policy for a single value throws on a
// second occurrence) and takes exactly one word.
CLI::Option* single(CLI::Option* option, std::string_view value_name) {
  return option->type_name(std::string(value_name))
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// The texts the run options are bound to while CLI11 parses.
struct RunBindings {
  std::string config = "riduzud.toml";
  std::vector<std::string> listen;
  std::string log_file;
  std::string log_level = "info";
  std::string source_retry = std::to_string(std::uint64_t{0});
  std::vector<CLI::Option*> options;  // every run option, to tell whether any was given
  CLI::Option* log_file_option = nullptr;
};

std::string log_level_help() {
  return fmt::format(
      "Log filter, e.g. `info`, `debug` or `velkd=debug`. The environment variable {} wins if "
      "it is set to a valid filter",
      velk_runtime::log::kFilterEnv);
}

void add_run_options(CLI::App& app, RunBindings& b) {
  b.options.push_back(single(app.add_option("-c,--config", b.config,
                                            "Path to the TOML configuration file"),
                             "CONFIG")
                          ->default_str(b.config));
  b.options.push_back(
      app.add_option("--listen", b.listen,
                     "Override `server.listen` (repeatable), e.g. 127.0.0.1:1123 for testing "
                     "without privileges")
          ->type_name("LISTEN")
          ->expected(1)
          ->allow_extra_args(false)  // one value per occurrence; the next word is not a value
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
          ->check(socket_address_check()));
  b.log_file_option = single(app.add_option("--log-file", b.log_file,
                                            "Append logs to this file instead of writing them to "
                                            "the console"),
                             "LOG_FILE");
  b.options.push_back(b.log_file_option);
  b.options.push_back(
      single(app.add_option("--log-level", b.log_level, log_level_help()), "LOG_LEVEL")
          ->default_str(b.log_level));
  b.options.push_back(single(app.add_option("--source-retry", b.source_retry,
                                            "Keep retrying sources that can't be reached at "
                                            "startup for this many seconds (useful at boot, "
                                            "before the network is up)"),
                             "SOURCE_RETRY")
                          ->default_str(b.source_retry)
                          ->check(velk_runtime::decimal_check(
                              std::numeric_limits<std::uint64_t>::max(), "u64")));
}

bool any_given(const RunBindings& b) {
  return std::any_of(b.options.begin(), b.options.end(),
                     [](const CLI::Option* o) { return o->count() > 0; });
}

RunArgs convert(const RunBindings& b) {
  RunArgs args;
  args.config = velk_config::path_from_utf8(b.config);
  for (const std::string& text : b.listen) args.listen.push_back(*velk_config::SocketAddr::parse(text));
  if (b.log_file_option->count() > 0) args.log_file = velk_config::path_from_utf8(b.log_file);
  args.log_level = b.log_level;
  args.source_retry = *parse_decimal(b.source_retry, std::numeric_limits<std::uint64_t>::max());
  return args;
}

// The standard `help` subcommand of a command with subcommands: `help` alone shows the
// command's help, `help NAME...` the help of the named subcommand.
CLI::App* add_help_subcommand(CLI::App& app, std::vector<std::string>& names) {
  CLI::App* h =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  h->add_option("subcommand", names, "The subcommand whose help to print")
      ->type_name("COMMAND")
      ->expected(0, -1);
  return h;
}

std::string usage_text(std::string_view message) {
  return fmt::format("error: {}\n\nFor more information, try '--help'.\n", message);
}

CliError usage_error(std::string_view message) { return CliError{2, usage_text(message)}; }

// The help text of `app`, or of the subcommand reached from it through `names`; hidden
// subcommands and `help` itself are not reachable this way.
std::expected<std::string, CliError> help_of(CLI::App& app, const std::vector<std::string>& names) {
  CLI::App* target = &app;
  std::string prefix;  // the command's path before the target's own name, "velkd service"
  for (const CLI::App* up = app.get_parent(); up != nullptr; up = up->get_parent()) {
    prefix = prefix.empty() ? up->get_name() : up->get_name() + " " + prefix;
  }
  for (const std::string& name : names) {
    CLI::App* next = nullptr;
    for (CLI::App* sub : target->get_subcommands({})) {
      if (sub->get_name() == name && !sub->get_group().empty() && name != "help") next = sub;
    }
    if (next == nullptr) {
      return std::unexpected(usage_error(fmt::format("the subcommand '{}' wasn't recognized", name)));
    }
    prefix = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
    target = next;
  }
  // Straight to the formatter: `App::help` would show the help of the selected subcommand,
  // which is `help` itself.
  const std::string name = prefix.empty() ? target->get_name() : prefix + " " + target->get_name();
  return target->get_formatter()->make_help(target, name, CLI::AppFormatMode::Normal);
}

// Parses and converts; help and version requests and usage errors come back as `CliError`
// with the text to print.
std::expected<Cli, CliError> parse(std::span<const std::string> args) {
  CLI::App app{std::string(kAbout), std::string(kProgram)};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, kVersion), "Print version");
  app.require_subcommand(0, 1);
  // CLI11's usage errors in the same form as the program's own.
  app.failure_message([](const CLI::App*, const CLI::Error& e) { return usage_text(e.what()); });

  RunBindings top;
  add_run_options(app, top);

  RunBindings run_bindings;
  CLI::App* run = app.add_subcommand(
      "run", "Run in the foreground (the default when no command is given)");
  add_run_options(*run, run_bindings);

  std::string reset_config = "riduzud.toml";
  CLI::App* reset = app.add_subcommand(
      "reset-login", fmt::format("Reset the dashboard login to admin / {} (if you're locked out)",
                                 velk_build::kInitialPassword));
  single(reset->add_option("-c,--config", reset_config,
                           "The configuration whose folder holds users.json"),
         "CONFIG")
      ->default_str(reset_config);

  CLI::App* service =
      app.add_subcommand("service", "Install, remove or control the RiduZUD Windows service");
  service->require_subcommand(0, 1);
  std::string install_config;
  std::string install_log_level = "info";
  bool replace_w32time = false;
  bool no_start = false;
  CLI::App* install = service->add_subcommand(
      "install", "Install (or reinstall) the service. Run from an Administrator shell");
  single(install->add_option("-c,--config", install_config,
                             "Configuration to install (copied to %ProgramData%\\RiduZUD)"),
         "CONFIG")
      ->required();
  single(install->add_option("--log-level", install_log_level,
                             "Log filter for the service, e.g. info or debug"),
         "LOG_LEVEL")
      ->default_str(install_log_level)
      ->check(log_filter_check());
  install->add_flag("--replace-w32time", replace_w32time,
                    "Stop and disable the Windows Time service (W32Time)");
  install->add_flag("--no-start", no_start, "Don't start the service after installing it");
  bool restore_w32time = false;
  CLI::App* uninstall = service->add_subcommand(
      "uninstall", "Stop and remove the service (configuration and log are kept)");
  uninstall->add_flag("--restore-w32time", restore_w32time,
                      "Re-enable and start Windows Time (W32Time) afterwards");
  CLI::App* start = service->add_subcommand("start", "Start the service");
  CLI::App* stop = service->add_subcommand("stop", "Stop the service");
  CLI::App* status =
      service->add_subcommand("status", "Show whether the service is installed and running");
  std::vector<std::string> service_help_names;
  CLI::App* service_help = add_help_subcommand(*service, service_help_names);

  RunBindings service_run_bindings;
  CLI::App* service_run = app.add_subcommand(
      "service-run", "Entry point used by the Windows service manager (not for direct use)");
  service_run->group("");  // hidden from the help
  add_run_options(*service_run, service_run_bindings);

  std::string updater_data;
  CLI::App* updater_run = app.add_subcommand(
      "updater-run", "Entry point of the RiduZUDUpdater service (not for direct use)");
  updater_run->group("");
  single(updater_run->add_option("--data", updater_data, "Data folder holding update\\request.json"),
         "DATA")
      ->required();

  std::vector<std::string> help_names;
  CLI::App* help = add_help_subcommand(app, help_names);

  // CLI11 takes the arguments in reverse order, without the program's path.
  std::vector<std::string> words;
  if (!args.empty()) words.assign(args.rbegin(), args.rend() - 1);
  try {
    app.parse(words);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = app.exit(e, out, err);
    if (code == static_cast<int>(CLI::ExitCodes::Success)) return std::unexpected(CliError{0, out.str()});
    return std::unexpected(CliError{2, err.str()});
  }

  Cli cli;
  // Once a run option has been given, the next word is no longer a subcommand.
  if (any_given(top) && !app.get_subcommands().empty()) {
    return std::unexpected(usage_error(
        fmt::format("unexpected argument '{}' found: run options and a subcommand cannot be "
                    "combined (put the options after the subcommand)",
                    app.get_subcommands().front()->get_name())));
  }
  if (help->parsed()) {
    auto text = help_of(app, help_names);
    if (!text) return std::unexpected(text.error());
    return std::unexpected(CliError{0, *text});
  }
  if (run->parsed()) {
    cli.command = Run{convert(run_bindings)};
  } else if (reset->parsed()) {
    cli.command = ResetLogin{velk_config::path_from_utf8(reset_config)};
  } else if (service->parsed()) {
    if (service_help->parsed()) {
      auto text = help_of(*service, service_help_names);
      if (!text) return std::unexpected(text.error());
      return std::unexpected(CliError{0, *text});
    }
    if (install->parsed()) {
      cli.command = Service{Install{velk_config::path_from_utf8(install_config), install_log_level,
                                    replace_w32time, no_start}};
    } else if (uninstall->parsed()) {
      cli.command = Service{Uninstall{restore_w32time}};
    } else if (start->parsed()) {
      cli.command = Service{ServiceStart{}};
    } else if (stop->parsed()) {
      cli.command = Service{ServiceStop{}};
    } else if (status->parsed()) {
      cli.command = Service{ServiceStatus{}};
    } else {
      // `service` needs one of its subcommands: show what they are.
      return std::unexpected(CliError{2, service->help(std::string(kProgram))});
    }
  } else if (service_run->parsed()) {
    cli.command = ServiceRun{convert(service_run_bindings)};
  } else if (updater_run->parsed()) {
    cli.command = UpdaterRun{velk_config::path_from_utf8(updater_data)};
  } else {
    cli.run = convert(top);
  }
  return cli;
}

}  // namespace

std::expected<Cli, CliError> Cli::parse_process_args(std::span<const std::string> args) {
  return parse(args);
}

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse(args);
  if (parsed) return std::move(*parsed);
  (parsed.error().status == 0 ? out : err) << parsed.error().message << std::flush;
  return parsed.error().status;
}

}  // namespace velkd
