// velkd, the time service program: reads its command line, picks the mode (a foreground run,
// the login reset, the service commands or one of the two service entries), runs it and turns
// its outcome into the exit status: 0 on success, 1 with the error report on standard error,
// 2 for a usage error, 0 for help and version.

#include <cstdio>
#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "daemon/cli.hpp"
#include "daemon/daemon.hpp"
#include "daemon/dashboard/auth.hpp"
#include "daemon/foreground.hpp"
#include "daemon/service/commands.hpp"
#include "daemon/service/entry.hpp"
#include "runtime/error.hpp"

namespace {

using velk_runtime::Error;

std::expected<void, Error> dispatch(velkd::Cli cli) {
  if (!cli.command) return velkd::run_foreground(std::move(cli.run));
  struct Modes {
    std::expected<void, Error> operator()(velkd::Run& run) const {
      return velkd::run_foreground(std::move(run.args));
    }
    std::expected<void, Error> operator()(velkd::ResetLogin& reset) const {
      auto message =
          velkd::dashboard::auth::reset_login_message(velkd::daemon::config_dir(reset.config));
      if (!message) return std::unexpected(std::move(message).error());
      std::fwrite(message->data(), 1, message->size(), stdout);
      return {};
    }
    std::expected<void, Error> operator()(velkd::Service& service) const {
      return velkd::service_command(service.command);
    }
    // The service entries read the process's command line again inside the dispatcher.
    std::expected<void, Error> operator()(velkd::ServiceRun&) const {
      return velkd::run_time_service();
    }
    std::expected<void, Error> operator()(velkd::UpdaterRun&) const {
      return velkd::run_updater_service();
    }
  };
  return std::visit(Modes{}, *cli.command);
}

}  // namespace

int main(int argc, char** argv) {
  velkd::ParseOutcome parsed = velkd::parse_command_line(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;

  auto result = dispatch(std::get<velkd::Cli>(std::move(parsed)));
  std::fflush(stdout);
  if (!result) {
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
