// The NTS-KE server and the dashboard in one process, wired as velkd wires them (key exchanges on
// threads of their own, the dashboard on a thread of its own, beside a runtime with one worker
// per processor), but with a status store that already holds a full day of history (8640 points,
// one per 10 s), which a freshly started velkd cannot have. For ke_load to drive: key exchanges
// alone, then with dashboard history requests of a full day next to them. It prints one line
// with the two ports and a signed-in session cookie and serves until it is stopped, or at most
// the given time (so that it never outlives a benchmark run that lost track of it).
//
//   ke_dashboard --cert CERT --key KEY --folder DIR [--seconds S]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/daemon.hpp"
#include "daemon/dashboard/auth.hpp"
#include "daemon/dashboard/server.hpp"
#include "daemon/dashboard/state.hpp"
#include "daemon/updates/check_state.hpp"
#include "daemon/updates/staging.hpp"
#include "nts/server.hpp"
#include "nts/tls.hpp"
#include "platform/time.hpp"
#include "runtime/net.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"

namespace {

namespace asio = velk_runtime::asio;
using tcp = asio::ip::tcp;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "ke_dashboard: %s\n", why.c_str());
  std::exit(2);
}

// A day of history points ending now, as the synchronization loop records them every 10 s.
std::shared_ptr<velkd::StatusStore> day_of_history() {
  auto status = std::make_shared<velkd::StatusStore>("serve-only");
  const auto now = velk_platform::wall_now();
  velk_platform::ManualTimeSource day(now - std::chrono::hours(24), velk_platform::mono_now());
  velk_platform::ScopedTimeSource during(day);
  const velkd::DisciplineStatus discipline{"locked", 1.5, -2.25};
  for (std::size_t i = 0; i < velkd::StatusStore::kMaxHistory; ++i) {
    day.advance(std::chrono::seconds(10));
    status->update(std::nullopt, 1e-4 * static_cast<double>(i % 97), discipline, true);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cert, key, folder;
  double seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--cert") {
      cert = v;
    } else if (a == "--key") {
      key = v;
    } else if (a == "--folder") {
      folder = v;
    } else if (a == "--seconds") {
      seconds = std::stod(v);
    } else {
      fail("unknown option " + a);
    }
  }
  if (cert.empty() || key.empty() || folder.empty()) {
    fail("--cert, --key and --folder are required");
  }

  // The runtime as velkd builds it: one io_context, one worker per processor.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(workers));
  const auto ex = runtime.get_executor();
  auto work = asio::make_work_guard(runtime);

  const std::size_t ke_thread_count = velk_nts::ke_threads_for(workers);
  auto tls = velk_nts::ke_tls_config(cert, key, ke_thread_count);
  if (!tls) fail(tls.error().display());
  auto ke = std::make_shared<velk_nts::KeServer>(
      *tls, velk_nts::CookieKeys::generate_shared(), [](const asio::ip::address&) { return true; },
      std::nullopt);
  velk_nts::KeThreadPool ke_threads(ke_thread_count);
  auto ke_listener = velk_runtime::listen_tcp(ke_threads.accept_executor(),
                                              tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!ke_listener) fail(ke_listener.error().message());
  const std::uint16_t ke_port = ke_listener->local_endpoint().port();

  auto auth = velkd::dashboard::Auth::load(folder);
  if (!auth) fail(auth.error().one_line());
  auto token = (*auth)->login(velk_config::IpAddr::v4(127, 0, 0, 1), "admin",
                              velkd::dashboard::auth::initial_password());
  if (!token) fail("cannot sign in");
  auto state = std::make_shared<velkd::dashboard::DashboardState>();
  state->status = day_of_history();
  state->system = std::make_shared<velkd::SystemStateLock>(velkd::SystemState::initial(true, 8));
  state->server = std::make_shared<velkd::NtpServerContext>();
  state->server->status = state->status;
  state->server->system = state->system;
  state->clients = std::make_shared<velkd::ClientTable>();
  state->server->clients = state->clients;
  state->ke = ke;
  state->auth = *auth;
  state->update_check = std::make_shared<velkd::update::UpdateCheck>(std::nullopt);
  state->updates = velkd::update::UpdateState::load(folder);
  state->probe_permits = std::make_shared<velk_runtime::Semaphore>(ex, 2);
  velk_runtime::DedicatedThread dash_thread;
  auto dash_listener = velk_runtime::listen_tcp(
      dash_thread.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!dash_listener) fail(dash_listener.error().message());
  const std::uint16_t dash_port = dash_listener->local_endpoint().port();

  auto ke_task = velk_runtime::spawn(
      ke_threads.accept_executor(),
      velk_nts::server::serve(std::move(*ke_listener), ke, ke_threads.placement()),
      "NTS-KE server");
  auto dash_task = velk_runtime::spawn(
      dash_thread.executor(), velkd::dashboard::serve(std::move(*dash_listener), state),
      "dashboard");
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < workers; ++i) pool.emplace_back([&runtime] { runtime.run(); });

  fmt::print("ke_port={} dashboard_port={} cookie=riduzud_session={} history_points={}\n", ke_port,
             dash_port, *token, state->status->history(0, velkd::StatusStore::kMaxHistory).size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ke_task.abort();
  dash_task.abort();
  work.reset();
  runtime.stop();
  for (auto& t : pool) t.join();
  std::_Exit(0);  // connections still open on the key-exchange threads are simply dropped
}
