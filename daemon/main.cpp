// velkd in the foreground: loads the configuration, runs the time service until Ctrl+C and
// shuts it down. Options: --config PATH, --listen ADDR (repeatable), --source-retry SECS,
// --version.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/address.hpp"
#include "config/config.hpp"
#include "daemon/daemon.hpp"
#include "runtime/log.hpp"

namespace {

namespace log = velk_runtime::log;
namespace asio = velk_runtime::asio;

// Whole seconds as typed: decimal digits only.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return std::chrono::seconds(value);
}

int usage_error(std::string_view message) {
  fmt::print(stderr, "error: {}\n\nUsage: velkd [--config PATH] [--listen ADDR]... "
                     "[--source-retry SECS]\n",
             message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velkd::DaemonOptions options;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--version" || arg == "-V") {
      fmt::print("velkd {}\n", velkd::kVersion);
      return 0;
    }
    if (arg != "--config" && arg != "--listen" && arg != "--source-retry") {
      return usage_error(fmt::format("unexpected argument '{}'", arg));
    }
    if (i + 1 >= args.size()) return usage_error(fmt::format("{} needs a value", arg));
    const std::string_view value = args[++i];
    if (arg == "--config") {
      options.config = velk_config::path_from_utf8(value);
    } else if (arg == "--listen") {
      const auto addr = velk_config::SocketAddr::parse(value);
      if (!addr) return usage_error(fmt::format("invalid socket address '{}'", value));
      options.listen.push_back(*addr);
    } else {
      const auto secs = parse_seconds(value);
      if (!secs) return usage_error(fmt::format("invalid number of seconds '{}'", value));
      options.source_retry = *secs;
    }
  }

  if (auto logging = log::init_logging("info", std::nullopt); !logging) {
    fmt::print(stderr, "{}\n", logging.error().report());
    return 1;
  }

  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(workers));
  std::optional<std::expected<void, velk_runtime::Error>> result;
  asio::co_spawn(runtime, velkd::daemon::run(std::move(options), velkd::daemon::shutdown_on_ctrl_c()),
                 [&](std::exception_ptr failure, std::expected<void, velk_runtime::Error> r) {
                   if (failure) {
                     std::string what = "unknown failure";
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       what = e.what();
                     } catch (...) {
                     }
                     result = std::unexpected(velk_runtime::Error(what));
                   } else {
                     result = std::move(r);
                   }
                   // Ends every task the run left behind and closes their sockets.
                   runtime.stop();
                 });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  runtime.run();
  for (auto& t : threads) t.join();

  if (result && !*result) {
    const velk_runtime::Error& error = result->error();
    VELK_ERROR(velkd::kDaemonTarget, "velkd stopped with an error",
               log::text("error", error.one_line()));
    fmt::print(stderr, "{}\n", error.report());
    return 1;
  }
  return 0;
}
