// The dashboard inside the daemon's run: the logins are loaded at start, the dashboard listens
// on its loopback address and answers, and a failed step ends the start with its context.

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "daemon/dashboard/auth.hpp"
#include "daemon/tests/upstream.hpp"
#include "runtime/net.hpp"

namespace velkd {
namespace {

namespace asio = velk_runtime::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using RunResult = std::expected<void, velk_runtime::Error>;

// Port 0 lets the system pick a free port. The acceptor closes on return, which frees the number
// for the daemon to bind.
std::uint16_t free_tcp_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A daemon run on a runtime of its own in a fresh folder, stopped at the end.
class DaemonRunner {
public:
  DaemonRunner(const std::filesystem::path& dir, std::string config_text) {
    DaemonOptions options;
    options.config = dir / "riduzud.toml";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the daemon starts to read it.
    std::ofstream(options.config) << config_text;
    stop_ = std::make_shared<velk_runtime::Notify>(io_.get_executor());
    asio::co_spawn(io_, daemon::run(std::move(options), daemon::shutdown_on_service_stop(stop_)),
                   [this](std::exception_ptr e, RunResult r) {
                     // An exception that leaves the run is rethrown by the future's get(); an
                     // ordinary failure travels as the error inside RunResult.
                     if (e) {
                       result_.set_exception(e);
                     } else {
                       result_.set_value(std::move(r));
                     }
                   });
    // The threads start after co_spawn has queued the run, because io_.run() returns at once on a
    // context without work.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: ask the daemon to stop, give it up to five seconds to finish, then stop the
  // context so that both threads leave run() and can be joined even if the daemon is still busy.
  // The future is no longer valid once result() has taken its value, and waiting on it then would
  // be undefined.
  ~DaemonRunner() {
    stop_->notify();
    if (future_.valid()) (void)future_.wait_for(5s);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Gives nullopt when the daemon is still running after `limit`. The value is moved out of the
  // future, so a result can be taken once; a nullopt leaves the future usable for another try.
  std::optional<RunResult> result(std::chrono::milliseconds limit) {
    if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }

private:
  // Declared before stop_, which is built on its executor: members are destroyed in reverse order,
  // so the context goes last.
  asio::io_context io_;
  std::shared_ptr<velk_runtime::Notify> stop_;
  std::promise<RunResult> result_;
  // Must stay below result_, since members are initialised in the order of declaration.
  std::future<RunResult> future_ = result_.get_future();
  std::vector<std::thread> threads_;
};

class DashboardRun : public ::testing::Test {
protected:
  DashboardRun() {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("dcore-run-{}", std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
  }
  ~DashboardRun() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // NTP and the dashboard listen on `host` (an address as written in the file).
  std::string config(std::uint16_t dashboard_port, bool enabled = true,
                     std::string_view host = "127.0.0.1") const {
    return fmt::format(
        "mode = \"serve-only\"\n[server]\nlisten = [\"{0}:{1}\"]\n[local_clock]\nenabled = "
        "true\n[dashboard]\nenabled = {2}\nlisten = \"{0}:{3}\"\n[updates]\ncheck = false\n",
        host, ntp_port_, enabled, dashboard_port);
  }
  // One request on a new connection; the raw answer.
  static std::string exchange(std::uint16_t port, const std::string& request) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(request));
    std::string answer;
    velk_runtime::error_code ec;
    char buf[4096];
    for (;;) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      answer.append(buf, n);
      if (ec) break;
    }
    return answer;
  }

  std::filesystem::path dir_;
  std::uint16_t ntp_port_ = testing::free_udp_port();
};

TEST_F(DashboardRun, LoadsTheLoginsAndServesTheDashboard) {
  // Created before the runner, so the capture is in place when the first start-up lines are
  // written.
  testing::LogCapture logs;
  const auto port = free_tcp_port();
  DaemonRunner run(dir_, config(port));
  // Waiting for this line also keeps the requests below from connecting before the listener
  // exists.
  ASSERT_TRUE(logs.wait_for({"INFO", "velkd::daemon", "dashboard listening",
                             fmt::format("url=\"http://127.0.0.1:{}/\"", port)}))
      << logs.dump();
  EXPECT_EQ(logs.count({"created dashboard login admin"}), 1u);
  EXPECT_EQ(logs.count({"dashboard is reachable from the network"}), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "users.json"));

  // Doubled braces are fmt's escape for single ones, so the text sent is
  // {"username":"admin","password":"..."}. Its size fills Content-Length below.
  const std::string login_body = fmt::format(R"({{"username":"admin","password":"{}"}})",
                                             dashboard::auth::initial_password());
  const auto signed_in = exchange(
      port, fmt::format("POST /api/login HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: "
                        "close\r\n\r\n{}",
                        login_body.size(), login_body));
  ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200")) << signed_in;
  const auto at = signed_in.find("riduzud_session=");
  ASSERT_NE(at, std::string::npos);
  // "riduzud_session=" has 16 characters and the value is taken as the 64 after it, so the
  // attributes that follow in the answer stay out of the Cookie header.
  const std::string cookie = signed_in.substr(at, 16 + 64);
  const auto session = exchange(
      port, fmt::format("GET /api/session HTTP/1.1\r\nHost: localhost\r\nCookie: {}\r\n"
                        "Connection: close\r\n\r\n",
                        cookie));
  // The expected text stops after a comma, which leaves the members behind it free to change.
  EXPECT_NE(session.find(R"({"authenticated":true,"user":"admin","default_password":true,)"),
            std::string::npos)
      << session;
  const auto status = exchange(
      port, fmt::format("GET /api/status HTTP/1.1\r\nHost: localhost\r\nCookie: {}\r\n"
                        "Connection: close\r\n\r\n",
                        cookie));
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200")) << status;
}

// Listen addresses written IPv4-mapped pass the configuration's checks, so the run binds them
// too: it starts, warns that such a dashboard address is not loopback, and answers.
TEST_F(DashboardRun, Ipv4MappedListenAddressesAreServed) {
  testing::LogCapture logs;
  const auto port = free_tcp_port();
  DaemonRunner run(dir_, config(port, true, "[::ffff:127.0.0.1]"));
  ASSERT_TRUE(logs.wait_for({"INFO", "dashboard listening",
                             fmt::format("url=\"http://[::ffff:127.0.0.1]:{}/\"", port)}))
      << logs.dump();
  EXPECT_EQ(logs.count({"WARN", "dashboard is reachable from the network"}), 1u);
  const auto session = exchange(
      port, "GET /api/session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(session.starts_with("HTTP/1.1 200")) << session;
}

// A run that ends while a sign-in is being checked on the blocking pool: the check's completion
// comes back to the dashboard's loop after the run has gone, and that loop must still be there.
TEST_F(DashboardRun, EndingWhileASignInIsCheckedIsSafe) {
  testing::LogCapture logs;
  const auto port = free_tcp_port();
  asio::io_context io;
  tcp::socket client(io);
  {
    DaemonRunner run(dir_, config(port));
    ASSERT_TRUE(logs.wait_for({"INFO", "dashboard listening"})) << logs.dump();
    const std::string body = R"({"username":"admin","password":"not the password"})";
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(client, asio::buffer(fmt::format(
                            "POST /api/login HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                            "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                            body.size(), body)));
    std::this_thread::sleep_for(10ms);  // the password hash takes tens of milliseconds
  }
  std::this_thread::sleep_for(500ms);  // the check ends after the run
  EXPECT_EQ(logs.count({"ERROR"}), 0u) << logs.dump();
}

TEST_F(DashboardRun, FailedStepsEndTheStartWithTheirContext) {
  // The dashboard's port is taken.
  asio::io_context io;
  // Held open to the end of the test, so the daemon's own bind to this port fails.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  {
    DaemonRunner run(dir_, config(port));
    auto r = run.result(10s);
    // Two layers are checked: the optional says that the run ended within ten seconds, the inner
    // result that it ended with an error.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), fmt::format("binding dashboard 127.0.0.1:{}", port));
  }
  // A damaged logins file fails the start even with the dashboard off.
  std::ofstream(dir_ / "users.json") << "{\"users\": [";
  // The earlier runner's block has ended, so its daemon no longer holds the shared NTP port. The
  // dashboard port is still taken, but the error is now about the logins.
  DaemonRunner run(dir_, config(port, false));
  auto r = run.result(10s);
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "loading dashboard logins");
  // The message holds the failed step; the reason beneath it is kept in the list of causes.
  ASSERT_EQ(r->error().causes().size(), 1u);
  // The file's text is 11 characters long, with the open bracket as the last, hence column 11.
  // Only the end is compared, as the text before it is not fixed here.
  EXPECT_TRUE(r->error().causes()[0].ends_with("is damaged (EOF while parsing a value at line 1 "
                                               "column 11); run `velkd reset-login`"))
      << r->error().causes()[0];
}

}  // namespace
}  // namespace velkd
