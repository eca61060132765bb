#include "daemon/daemon.hpp"

#include <thread>

#include <fmt/format.h>

#include "config/asio_address.hpp"
#include "core/discipline.hpp"
#include "daemon/dashboard/auth.hpp"
#include "daemon/dashboard/server.hpp"
#include "daemon/dashboard/state.hpp"
#include "daemon/clients.hpp"
#include "daemon/limits.hpp"
#include "daemon/server.hpp"
#include "daemon/state.hpp"
#include "daemon/status.hpp"
#include "daemon/updates/check.hpp"
#include "daemon/updates/staging.hpp"
#include "nts/server.hpp"
#include "nts/tls.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/net.hpp"
#include "runtime/race.hpp"
#include "runtime/signal.hpp"
#include "runtime/thread.hpp"
#include "runtime/time.hpp"

namespace velkd::daemon {

namespace {

namespace log = velk_runtime::log;
namespace asio = velk_runtime::asio;
using velk_runtime::awaitable;
using velk_runtime::Error;
using velk_runtime::TaskHandle;

using RunResult = std::expected<void, Error>;

// An I/O result as a chained-error result, so the context wrappers can take it.
template <class T>
std::expected<T, Error> lift_io(std::expected<T, velk_runtime::error_code>&& r) {
  if (r) return std::move(*r);
  return std::unexpected(Error(io_text(r.error())));
}

velk_core::StepPolicy core_policy(velk_config::StepPolicy p) {
  switch (p) {
    case velk_config::StepPolicy::Always:
      return velk_core::StepPolicy::Always;
    case velk_config::StepPolicy::Startup:
      return velk_core::StepPolicy::Startup;
    case velk_config::StepPolicy::Never:
      return velk_core::StepPolicy::Never;
  }
  return velk_core::StepPolicy::Startup;
}

// Releases the clock, logging the outcome.
void release_clock(SystemClock& clock) {
  auto released = clock.release();
  if (released) {
    VELK_INFO(kDaemonTarget, "restored the original OS clock adjustment");
  } else {
    VELK_ERROR(kDaemonTarget, "failed to restore the OS clock adjustment",
               log::text("error", display_text(released.error())));
  }
}

// Aborts and awaits the tasks one after the other, then releases the clock.
awaitable<void> stop_tasks_and_release(std::vector<TaskHandle> tasks,
                                       std::shared_ptr<SystemClock> clock) {
  for (const TaskHandle& task : tasks) co_await task.abort_and_join();
  if (clock) release_clock(*clock);
}

// Sets `stopped` once the stop signal has completed. An event, not a one-signal notification:
// the race below may take the signal and then lose to a set-up that finished at the same time,
// and the run must still see the stop afterwards.
awaitable<void> watch_stop(StopSignal stop, std::shared_ptr<velk_runtime::Event> stopped) {
  co_await std::move(stop);
  stopped->set();
}

awaitable<void> wait_event(std::shared_ptr<velk_runtime::Event> event) { co_await event->wait(); }

// The race of the source set-up against the stop signal: the sources, or nothing when the stop
// came first (the set-up is then abandoned wherever it waits).
awaitable<std::optional<std::vector<SharedSource>>> select_setup_or_shutdown(
    std::vector<velk_config::SourceConfig> entries, std::chrono::seconds retry,
    std::shared_ptr<velk_runtime::Event> stopped) {
  auto r = co_await velk_runtime::race(sources::setup_sources(std::move(entries), retry),
                                       wait_event(std::move(stopped)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Loads the dashboard logins (a job for the blocking pool).
struct LoadLogins {
  std::filesystem::path folder;
  std::expected<std::shared_ptr<dashboard::Auth>, Error> operator()() const {
    return dashboard::Auth::load(folder);
  }
};

}  // namespace

StopSignal shutdown_on_ctrl_c() {
  try {
    co_await velk_runtime::ctrl_c();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    // The console handler could not be installed: stop as if Ctrl+C had been pressed.
  }
}

StopSignal shutdown_on_service_stop(std::shared_ptr<velk_runtime::Notify> notify) {
  co_await notify->wait();
}

bool ke_peer_allowed(const velk_config::ServerConfig& server,
                     const velk_runtime::asio::ip::address& peer) {
  return server.is_allowed(velk_config::from_asio(peer));
}

awaitable<void> rotate_cookie_keys(velk_nts::SharedCookieKeys keys,
                                   std::chrono::steady_clock::duration period) {
  velk_runtime::Interval interval(co_await asio::this_coro::executor, period);
  co_await interval.tick();  // due at once: no rotation at start
  for (;;) {
    co_await interval.tick();
    velk_nts::CookieKeys::rotate(*keys);
    VELK_INFO(kDaemonTarget, "rotated NTS cookie key");
  }
}

std::filesystem::path config_dir(const std::filesystem::path& config) {
  std::filesystem::path p = config;
  if (!p.empty()) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(p, ec);
    if (!ec) p = std::move(canonical);
  }
  // An empty path or a bare root has no parent folder of its own.
  if (p.empty() || !p.has_relative_path()) return ".";
  return p.parent_path();
}

std::optional<std::uint16_t> announced_ntp_port(
    const std::vector<velk_config::SocketAddr>& listen) {
  if (listen.empty() || listen.front().port() == 123) return std::nullopt;
  return listen.front().port();
}

awaitable<void> shutdown(std::vector<TaskHandle> tasks, std::shared_ptr<SystemClock> clock) {
  VELK_INFO(kDaemonTarget, "shutting down");
  co_await stop_tasks_and_release(std::move(tasks), std::move(clock));
}

awaitable<RunResult> run(DaemonOptions options, StopSignal stop) {
  co_return co_await run(std::move(options), std::move(stop), EngineTiming{});
}

awaitable<RunResult> run(DaemonOptions options, StopSignal stop, EngineTiming timing) {
  const auto ex = co_await asio::this_coro::executor;

  // The stop signal is watched from the first moment (a Ctrl+C handler is installed now), so a
  // stop during the start-up is kept and acted on once the start is far enough to shut down in
  // order. A start that fails returns without waiting for it: the watcher is aborted then.
  auto stopped = std::make_shared<velk_runtime::Event>(ex);
  const TaskHandle stop_watch = velk_runtime::spawn(ex, watch_stop(std::move(stop), stopped),
                                                    "stop signal");
  struct AbortOnReturn {
    const TaskHandle& task;
    ~AbortOnReturn() { task.abort(); }
  } abort_watch_on_return{stop_watch};

  // 1. Configuration.
  auto loaded = velk_runtime::context_loading(velk_config::Config::load(options.config),
                                              options.config);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  velk_config::Config config = std::move(*loaded);

  // 2. The command line's listen addresses replace the file's whole.
  if (!options.listen.empty()) config.server.listen = options.listen;

  // 3. The clock.
  std::shared_ptr<SystemClock> clock;
  std::optional<DisciplinePair> discipline;
  if (config.mode == velk_config::ClockMode::ServeOnly) {
    VELK_INFO(kDaemonTarget, "serve-only mode: the OS clock will not be adjusted");
  } else {
    auto opened = velk_runtime::with_context(WindowsClock::create(),
                                             velk_runtime::kContextOpeningClock);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    clock = std::move(*opened);
    for (const auto& service : w32time_running()) {
      VELK_WARN(kDaemonTarget,
                "another time service is running and will fight velkd over the clock; stop and "
                "disable it",
                log::text("service", service));
    }
    for (const auto& service : running_time_services()) {
      VELK_WARN(kDaemonTarget,
                "this is a virtual machine whose guest tools may also set the clock; turn off its "
                "time synchronization with the host",
                log::text("service", service));
    }
    const velk_core::DisciplineSettings settings{config.discipline.step_threshold,
                                                 core_policy(config.discipline.step),
                                                 config.discipline.time_constant};
    discipline.emplace(DisciplinePair{velk_core::Discipline(settings), clock});
    VELK_INFO(kDaemonTarget, "discipline mode: velkd will steer the OS clock",
              log::field("step_threshold", config.discipline.step_threshold),
              log::raw("step", std::string(velk_config::debug_name(config.discipline.step))),
              log::field("time_constant", config.discipline.time_constant),
              log::text("freq_resolution_ppm", fmt::format("{:.4f}", clock->resolution())));
  }

  // 4. System state.
  auto system = std::make_shared<SystemStateLock>(
      SystemState::initial(config.local_clock.enabled, config.local_clock.stratum));
  const SystemState initial = system->snapshot();
  if (initial.synchronized) {
    VELK_INFO(kDaemonTarget, "serving local clock until upstream sync",
              log::field("stratum", initial.stratum));
  }

  // 5. Status store.
  auto status = std::make_shared<StatusStore>(
      config.mode == velk_config::ClockMode::Discipline ? "discipline" : "serve-only");

  // 6. The task list, in start order. From here on a failing step stops what was started and
  // releases the clock before it returns its error, so no exited process leaves the clock
  // trimmed.
  std::vector<TaskHandle> tasks;

  // 7. The configuration folder, home of the dashboard logins and the update folder.
  const std::filesystem::path folder = config_dir(options.config);

  // 8. Dashboard logins, whether or not the dashboard is enabled. Loading verifies every stored
  //    hash against the initial password (Argon2 work), so it runs on the blocking pool.
  LoadLogins load_logins{folder};
  auto loading = velk_runtime::run_blocking(std::move(load_logins));
  auto loaded_auth = velk_runtime::with_context(co_await std::move(loading),
                                                std::string_view("loading dashboard logins"));
  if (!loaded_auth) {
    co_await stop_tasks_and_release(std::move(tasks), clock);
    co_return std::unexpected(std::move(loaded_auth).error());
  }
  std::shared_ptr<dashboard::Auth> auth = std::move(*loaded_auth);

  // 9. Update staging state: keeps a still valid pending package, drops any request.
  std::shared_ptr<update::UpdateState> update_state = update::UpdateState::load(folder);

  // 10. Client table.
  auto clients = std::make_shared<ClientTable>();

  // 11. Update check: the manifest address when [updates] check is on and one is set; its task
  //     is the first of the list and ends at once without an address.
  auto update_check = std::make_shared<update::UpdateCheck>(
      config.updates.check ? config.updates.url : std::nullopt, std::string(kVersion));
  tasks.push_back(velk_runtime::spawn(ex, updates::check_task(update_check), "update check"));

  // 12. Rate limiter.
  std::unique_ptr<RateLimiter> limiter;
  const auto& rate = config.server.rate_limit;
  if (rate.per_second <= 0) {
    VELK_WARN(kDaemonTarget, "rate limiting disabled (server.rate_limit.per_second = 0)");
  } else {
    limiter = std::make_unique<RateLimiter>(rate.per_second, rate.burst);
    VELK_INFO(kDaemonTarget, "rate limiting enabled", log::field("per_second", rate.per_second),
              log::field("burst", rate.burst));
  }

  // 13. Access lists.
  if (!config.server.allow.empty() || !config.server.deny.empty()) {
    VELK_INFO(kDaemonTarget, "access lists active",
              log::field("allow", config.server.allow.size()),
              log::field("deny", config.server.deny.size()));
  }

  // 14. NTS-KE. Key exchanges run on threads of their own, each connection on one thread from
  // start to end, with the accept loops on the first of them.
  velk_nts::SharedCookieKeys cookie_keys;
  std::shared_ptr<velk_nts::KeServer> ke_server;
  std::optional<velk_nts::KeThreadPool> ke_threads;
  if (config.nts) {
    const std::size_t ke_thread_count =
        velk_nts::ke_threads_for(std::thread::hardware_concurrency());
    // One copy of the TLS configuration per key-exchange thread.
    auto tls = velk_runtime::with_context(
        velk_nts::ke_tls_config(config.nts->cert, config.nts->key, ke_thread_count),
        velk_runtime::kContextLoadingNtsCert);
    if (!tls) {
      co_await stop_tasks_and_release(std::move(tasks), clock);
      co_return std::unexpected(std::move(tls).error());
    }
    cookie_keys = velk_nts::CookieKeys::generate_shared();
    velk_nts::PeerFilter filter = [server = config.server](const asio::ip::address& peer) {
      return ke_peer_allowed(server, peer);
    };
    ke_server = std::make_shared<velk_nts::KeServer>(*tls, cookie_keys, std::move(filter),
                                                     announced_ntp_port(config.server.listen));
    ke_threads.emplace(ke_thread_count);
    const asio::any_io_executor accept_ex = ke_threads->accept_executor();
    for (const auto& addr : config.nts->listen) {
      auto listener = velk_runtime::context_binding_nts_ke(
          lift_io(velk_runtime::listen_tcp(accept_ex, velk_config::to_tcp_endpoint(addr))), addr);
      if (!listener) {
        co_await stop_tasks_and_release(std::move(tasks), clock);
        co_return std::unexpected(std::move(listener).error());
      }
      VELK_INFO(kDaemonTarget, "NTS-KE listening", log::display("addr", addr));
      tasks.push_back(velk_runtime::spawn(
          accept_ex,
          velk_nts::server::serve(std::move(*listener), ke_server, ke_threads->placement()),
          "NTS-KE server"));
    }
    tasks.push_back(velk_runtime::spawn(ex, rotate_cookie_keys(cookie_keys, timing.cookie_rotation),
                                        "cookie key rotation"));
  }

  // 15. The NTP server's shared context.
  auto context = std::make_shared<NtpServerContext>();
  context->server = config.server;
  context->limiter = std::move(limiter);
  context->system = system;
  context->status = status;
  context->clients = clients;
  context->cookie_keys = cookie_keys;

  // 16. NTP sockets; clients are answered from here on. Each socket is served on a thread of its
  // own, which reads the socket and answers without handing work between threads, and calls in
  // helpers on further threads when it falls behind.
  std::vector<std::unique_ptr<velk_runtime::DedicatedThread>> server_threads;
  for (const auto& addr : config.server.listen) {
    auto& thread = server_threads.emplace_back(std::make_unique<velk_runtime::DedicatedThread>());
    const auto server_ex = thread->executor();
    auto socket = velk_runtime::context_binding_ntp(
        lift_io(velk_runtime::bind_udp(server_ex, velk_config::to_udp_endpoint(addr))), addr);
    if (!socket) {
      co_await stop_tasks_and_release(std::move(tasks), clock);
      co_return std::unexpected(std::move(socket).error());
    }
    VELK_INFO(kDaemonTarget, "listening", log::display("addr", addr));
    std::vector<velk_runtime::asio::any_io_executor> helpers;
    const std::size_t readers = ntp_readers_per_socket(std::thread::hardware_concurrency());
    for (std::size_t i = 1; i < readers; ++i) {
      helpers.push_back(
          server_threads.emplace_back(std::make_unique<velk_runtime::DedicatedThread>())
              ->executor());
    }
    auto crew = std::make_shared<ServeCrew>(std::move(*socket), helpers);
    tasks.push_back(velk_runtime::spawn(server_ex, serve_ntp(crew, context), "NTP server"));
    for (std::size_t i = 0; i < helpers.size(); ++i) {
      tasks.push_back(
          velk_runtime::spawn(helpers[i], serve_ntp_helper(crew, context, i), "NTP server"));
    }
  }

  // 17. Source set-up against the stop signal.
  auto set_up = co_await select_setup_or_shutdown(config.source, options.source_retry, stopped);
  if (!set_up) {
    co_await shutdown(std::move(tasks), std::move(clock));
    co_return RunResult{};
  }
  std::vector<SharedSource> sources = std::move(*set_up);

  // 18. Pollers and the synchronization loop.
  if (!sources.empty()) {
    auto sample_notify = std::make_shared<velk_runtime::Notify>(ex);
    for (const auto& source : sources) {
      tasks.push_back(velk_runtime::spawn(
          ex, sources::poll_source(source, sample_notify, timing.poll), "source poller"));
    }
    tasks.push_back(velk_runtime::spawn(
        ex,
        sync::run(sources, system, sample_notify, std::move(discipline), status,
                  config.local_clock, timing.sync),
        "synchronization loop"));
  } else {
    if (!config.source.empty()) {
      VELK_WARN(kDaemonTarget, "none of the configured sources could be used");
    }
    if (!initial.synchronized) {
      VELK_WARN(kDaemonTarget,
                "no usable time source: replies will be marked unsynchronized (enable "
                "[local_clock] to serve the local clock)");
    }
  }

  // 19. Dashboard, when [dashboard] enabled, as the last task. It runs on a thread of its own,
  // connections and all: a request is many small asynchronous steps (an upload arrives in
  // thousands of reads), and on the shared runtime each step would wake another worker. That
  // thread ends with the run, so the run ends the dashboard's connections first (below): work
  // one handed to the blocking pool (a sign-in check, staging a package) comes back to it.
  std::optional<velk_runtime::DedicatedThread> dashboard_thread;
  const auto dashboard_connections = std::make_shared<dashboard::ConnectionTasks>();
  if (config.dashboard.enabled) {
    const velk_config::SocketAddr& addr = config.dashboard.listen;
    const asio::any_io_executor dashboard_ex = dashboard_thread.emplace().executor();
    auto listener = velk_runtime::context_binding_dashboard(
        lift_io(velk_runtime::listen_tcp(dashboard_ex, velk_config::to_tcp_endpoint(addr))), addr);
    if (!listener) {
      co_await stop_watch.abort_and_join();
      co_await stop_tasks_and_release(std::move(tasks), clock);
      co_return std::unexpected(std::move(listener).error());
    }
    if (!addr.ip().is_loopback()) {
      VELK_WARN(kDaemonTarget,
                "dashboard is reachable from the network over plain HTTP; logins and "
                "server.allow/deny protect it, but passwords travel unencrypted",
                log::display("addr", addr));
    }
    VELK_INFO(kDaemonTarget, "dashboard listening",
              log::text("url", fmt::format("http://{}/", addr)));
    auto state = std::make_shared<dashboard::DashboardState>();
    state->status = status;
    state->system = system;
    state->sources = sources;
    state->server = context;
    state->ke = ke_server;
    state->listen = config.server.listen;
    if (config.nts) state->nts_listen = config.nts->listen;
    state->hosts = config.dashboard.hosts;
    state->auth = auth;
    state->clients = clients;
    state->update_check = update_check;
    state->updates = update_state;
    state->probe_permits = std::make_shared<velk_runtime::Semaphore>(ex, 2);
    tasks.push_back(velk_runtime::spawn(
        dashboard_ex,
        dashboard::serve(std::move(*listener), std::move(state), {}, dashboard_connections),
        "dashboard"));
  }

  // 20. Run until asked to stop.
  co_await stopped->wait();
  co_await stop_watch.join();
  co_await shutdown(std::move(tasks), std::move(clock));
  co_await dashboard_connections->abort_and_join();
  co_return RunResult{};
}

}  // namespace velkd::daemon
