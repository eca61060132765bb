/*
 * Runs the daemon's coroutine on a pool of threads and brings its outcome back to the caller as a
 * value. run_foreground sets up logging, converts the arguments, builds the runtime and hands over
 * to run_daemon_on. There the calling thread serves as one of the workers, and the coroutine's
 * completion stores the result and stops the runtime, so that the threads can be joined.
 * Exceptions caught on the way become errors through exception_error.
 */
#include "daemon/foreground.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"

namespace velkd {

namespace {

namespace log = velk_runtime::log;
namespace asio = velk_runtime::asio;
using velk_runtime::Error;

}  // namespace

// `failure` must not be null. system_error is caught first because it derives from std::exception
// and would otherwise lose its error code.
Error exception_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    return velk_runtime::to_error(e.code());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
  }
  return Error("unknown failure");
}

DaemonRun run_daemon_on(asio::io_context& runtime, DaemonOptions options, StopSignal stop,
                        unsigned workers) {
  // The workers start first, kept waiting by a work guard, so a worker that can't be started
  // fails the run before the daemon has done anything.
  auto guard = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  std::optional<Error> spawn_failure;
  try {
    // Counting from 1 leaves a place for the calling thread, so 4 workers mean 3 new threads.
    for (unsigned i = 1; i < workers; ++i) {
      threads.emplace_back([&runtime] { velk_runtime::run_context(runtime); });
    }
  } catch (const std::exception&) {
    spawn_failure = exception_error(std::current_exception());
  }
  // Written by the completion on whichever worker runs it and read only after the joins.
  std::optional<std::expected<void, Error>> result;
  if (!spawn_failure) {
    asio::co_spawn(runtime, daemon::run(std::move(options), std::move(stop)),
                   [&](std::exception_ptr failure, std::expected<void, Error> r) {
                     if (failure) {
                       result = std::unexpected(exception_error(failure));
                     } else {
                       result = std::move(r);
                     }
                     runtime.stop();
                   });
    // Released only now that the spawned coroutine keeps the runtime busy; earlier, the workers
    // could run out of work and leave.
    guard.reset();
    velk_runtime::run_context(runtime);
  } else {
    // The guard is still held here, so without this stop the workers already started would never
    // return from their wait and the joins would hang.
    runtime.stop();
  }
  for (auto& t : threads) t.join();
  if (spawn_failure) return {std::move(spawn_failure), {}};
  if (!result) return {{}, std::unexpected(Error("the time service ended without a result"))};
  return {{}, std::move(*result)};
}

DaemonOptions daemon_options(RunArgs args) {
  DaemonOptions options;
  options.config = std::move(args.config);
  options.listen = std::move(args.listen);
  using Rep = std::chrono::seconds::rep;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  options.source_retry = std::chrono::seconds(static_cast<Rep>(std::min(args.source_retry, max)));
  return options;
}

std::expected<void, Error> run_foreground(RunArgs args) {
  if (auto logging = log::init_logging(args.log_level, args.log_file); !logging) {
    return std::unexpected(std::move(logging).error());
  }
  DaemonOptions options = daemon_options(std::move(args));
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(static_cast<int>(workers));
  } catch (const std::exception&) {
    return std::unexpected(exception_error(std::current_exception()));
  }
  DaemonRun run =
      run_daemon_on(*runtime, std::move(options), daemon::shutdown_on_ctrl_c(), workers);
  if (run.not_built) return std::unexpected(std::move(*run.not_built));
  if (!run.result) {
    VELK_ERROR(kMainTarget, "velkd stopped with an error",
               log::text("error", run.result.error().one_line()));
  }
  return std::move(run.result);
}

}  // namespace velkd
