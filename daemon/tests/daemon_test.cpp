// The daemon's run on loopback: fake upstream servers, the simulated clock (every test runs
// with VELKD_CLOCK=simulated) and a test's own stop signal.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "platform/tests/unreadable_files.hpp"

#include "daemon/daemon.hpp"
#include "daemon/tests/upstream.hpp"
#include "nts/tests/cert.hpp"
#include "runtime/net.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/async_fixture.hpp"

namespace velkd {
namespace {

using namespace std::chrono_literals;
using velk_config::SocketAddr;
using velk_runtime::awaitable;
using RunResult = std::expected<void, velk_runtime::Error>;

// The steady clock count keeps directories apart when one process calls this repeatedly, as the
// test with twenty rounds does. The caller removes the directory.
std::filesystem::path temp_dir() {
  const auto dir = std::filesystem::temp_directory_path() /
                   fmt::format("velkd-run-{}-{}", ::testing::UnitTest::GetInstance()->random_seed(),
                               std::chrono::steady_clock::now().time_since_epoch().count());
  std::filesystem::create_directories(dir);
  return dir;
}

// Short durations, so a test sees several polls within a second.
EngineTiming fast_timing() {
  EngineTiming t;
  t.poll.first_interval = 150ms;
  t.poll.reply_timeout = 300ms;
  // Without jitter the polls come at predictable times, which keeps the waits in the tests short.
  t.poll.jitter = false;
  t.sync.deadline_sleep = 50ms;
  t.sync.idle_sleep = 200ms;
  return t;
}

// A daemon run on its own runtime, stopped through a notification.
class Daemon {
public:
  // Writes the configuration, spawns the run and only then starts the threads, so the io_context
  // already has work when they enter run(); without work, run() would return at once. Any config
  // path in the passed options is replaced.
  Daemon(std::string config_text, DaemonOptions options = {}, EngineTiming timing = fast_timing())
      : dir_(temp_dir()) {
    options.config = dir_ / "riduzud.toml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon can open it.
    std::ofstream(options.config) << config_text;
    stop_ = std::make_shared<velk_runtime::Notify>(io_.get_executor());
    velk_runtime::asio::co_spawn(
        io_, daemon::run(std::move(options), daemon::shutdown_on_service_stop(stop_), timing),
        [this](std::exception_ptr e, RunResult r) {
          if (e) {
            result_.set_exception(e);
          } else {
            result_.set_value(std::move(r));
          }
        });
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: ask the run to stop, give it five seconds to finish its own shutdown, then
  // stop the io_context in case it has not, and join. Destroying a thread that is still joinable
  // would end the process. The directory goes last, when no thread can use it any more.
  ~Daemon() {
    stop();
    (void)wait(5s);
    io_.stop();
    for (auto& t : threads_) t.join();
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void stop() { stop_->notify(); }
  // The run's result, or nothing when it has not ended in `limit`.
  std::optional<RunResult> wait(std::chrono::milliseconds limit = 5s) {
    // A future gives up its value only once, so the result is kept. The destructor's wait after a
    // test's own wait then returns at once.
    if (!have_) {
      if (future_.wait_for(limit) != std::future_status::ready) return std::nullopt;
      got_ = future_.get();
      have_ = true;
    }
    return got_;
  }

private:
  std::filesystem::path dir_;
  // Declared before the notification that uses its executor, so it is destroyed after it.
  velk_runtime::asio::io_context io_;
  std::shared_ptr<velk_runtime::Notify> stop_;
  std::promise<RunResult> result_;
  // Initialised from result_, which must therefore be declared first.
  std::future<RunResult> future_ = result_.get_future();
  std::optional<RunResult> got_;
  bool have_ = false;
  std::vector<std::thread> threads_;
};

// Builds a configuration with one loopback listener and one source block per upstream. Without
// upstreams, a test has to supply its sources through extra.
std::string config_for(std::string_view mode, std::uint16_t port,
                       const std::vector<SocketAddr>& upstreams, std::string_view extra = "") {
  // The mode has to come before the first table header, because in TOML a key after a header
  // belongs to that table.
  std::string text = fmt::format("mode = \"{}\"\n[server]\nlisten = [\"127.0.0.1:{}\"]\n", mode, port);
  text += "[dashboard]\nenabled = false\n";
  // Inserted while the dashboard table is still open, so extra should begin with a table header of
  // its own.
  text += extra;
  for (const auto& u : upstreams) {
    text += fmt::format("[[source]]\ntype = \"server\"\naddress = \"{}\"\n", u.to_string());
  }
  return text;
}

SocketAddr local(std::uint16_t port) { return SocketAddr(velk_config::IpAddr::v4(127, 0, 0, 1), port); }

// The upstream is half a second ahead, so the daemon must step once and then find nothing left to
// correct. The inner scope ends the daemon before the log lines of start and shutdown are counted.
TEST(DaemonRun, DisciplineModeStepsOnceThenServesTheCorrectedTime) {
  testing::LogCapture logs;
  testing::FakeUpstream upstream({.offset = 0.5, .stratum = 2});
  const auto port = testing::free_udp_port();
  {
    Daemon d(config_for("discipline", port, {upstream.address()}));
    ASSERT_TRUE(logs.wait_for({"WARN", "velkd::sync", "stepped the system clock", "offset=\"+0."}))
        << logs.dump();
    // A few more polls after the step find the clock right: no second step.
    ASSERT_TRUE(logs.wait_for({"INFO", "synchronized"}, 1));
    // Counts from the current number of requests, so three further polls have to arrive after the
    // step. The pause that follows leaves time to process the last reply before the steps are
    // counted.
    const int polls = upstream.requests();
    while (upstream.requests() < polls + 3) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(logs.count({"stepped the system clock"}), 1u) << logs.dump();
    const auto reply = testing::query(local(port));
    ASSERT_TRUE(reply.has_value());
    // The clock now carries the upstream's half second, so a client sees that offset, and the
    // stratum is the upstream's 2 plus one.
    EXPECT_NEAR(reply->offset, 0.5, 0.05);
    EXPECT_EQ(reply->header.stratum, 3);
    EXPECT_EQ(reply->header.leap, 0);
    d.stop();
    const auto r = d.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
  }
  EXPECT_EQ(logs.count({"INFO", "discipline mode: velkd will steer the OS clock", "step=Startup",
                        "freq_resolution_ppm=\"6.4000\""}),
            1u)
      << logs.dump();
  EXPECT_EQ(logs.count({"INFO", "velkd::daemon", "shutting down"}), 1u);
  EXPECT_EQ(logs.count({"INFO", "restored the original OS clock adjustment"}), 1u);
}

// The offset reaches clients just as in discipline mode, but through the replies alone: the log
// must show neither a step nor a restored adjustment.
TEST(DaemonRun, ServeOnlyServesTheUpstreamOffset) {
  testing::LogCapture logs;
  testing::FakeUpstream upstream({.offset = 0.3, .stratum = 3});
  const auto port = testing::free_udp_port();
  Daemon d(config_for("serve-only", port, {upstream.address()}));
  ASSERT_TRUE(logs.wait_for({"INFO", "synchronized"})) << logs.dump();
  const auto reply = testing::query(local(port));
  ASSERT_TRUE(reply.has_value());
  EXPECT_NEAR(reply->offset, 0.3, 0.05);
  // One above the upstream's 3; the reference id below is the upstream's IPv4 address.
  EXPECT_EQ(reply->header.stratum, 4);
  EXPECT_EQ(reply->header.reference_id, (velk_core::ReferenceId{127, 0, 0, 1}));
  d.stop();
  ASSERT_TRUE(d.wait().has_value());
  EXPECT_EQ(logs.count({"serve-only mode: the OS clock will not be adjusted"}), 1u);
  EXPECT_EQ(logs.count({"stepped"}), 0u);
  EXPECT_EQ(logs.count({"restored the original OS clock adjustment"}), 0u);
}

// A source written as an IPv4-mapped address is polled at the IPv4 address it maps (a client
// IPv6 socket is IPv6-only and could not reach it) and synchronizes the run; the log names the
// source as written.
TEST(DaemonRun, SourceAtAnIpv4MappedAddressIsPolled) {
  testing::LogCapture logs;
  testing::FakeUpstream upstream({.offset = 0.3, .stratum = 3});
  const SocketAddr mapped(*velk_config::IpAddr::parse("::ffff:127.0.0.1"),
                          upstream.address().port());
  const auto port = testing::free_udp_port();
  Daemon d(config_for("serve-only", port, {mapped}));
  ASSERT_TRUE(logs.wait_for({"INFO", "synchronized"})) << logs.dump();
  EXPECT_EQ(logs.count({"added source", fmt::format("addr=[::ffff:127.0.0.1]:{}", mapped.port())}),
            1u)
      << logs.dump();
  const auto reply = testing::query(local(port));
  ASSERT_TRUE(reply.has_value());
  EXPECT_NEAR(reply->offset, 0.3, 0.05);
  EXPECT_EQ(reply->header.stratum, 4);
}

TEST(DaemonRun, ThreeUpstreamsOutvoteAFalseticker) {
  if (velk_platform::running_under_wine()) {
    GTEST_SKIP() << "Wine binds 127.0.0.2 and 127.0.0.3 as 0.0.0.0, so replies leave from 127.0.0.1";
  }
  // The line naming the falseticker's address is logged at DEBUG, so this one module is raised
  // above the general level.
  testing::LogCapture logs("info,velkd::sync=debug");
  // Sources are told apart by IP address, so each upstream has its own loopback address.
  testing::FakeUpstream a({.offset = 0.2, .bind = "127.0.0.1"});
  testing::FakeUpstream b({.offset = 0.2, .bind = "127.0.0.2"});
  // Two servers agree on 0.2 s and this one claims 4 s, so the served offset must stay at 0.2. An
  // average of the three would be about 1.47.
  testing::FakeUpstream liar({.offset = 4.0, .bind = "127.0.0.3"});
  const auto port = testing::free_udp_port();
  Daemon d(config_for("serve-only", port, {a.address(), b.address(), liar.address()}));
  ASSERT_TRUE(logs.wait_for({"INFO", "synchronized", "survivors=2", "falsetickers=1"}))
      << logs.dump();
  EXPECT_GE(logs.count({"DEBUG", "falseticker", fmt::format("addr={}", liar.address().to_string())}), 1u);
  const auto reply = testing::query(local(port));
  ASSERT_TRUE(reply.has_value());
  EXPECT_NEAR(reply->offset, 0.2, 0.05);
}

// A stop while NTS-KE connections are open, once the run is up and while it still sets its
// sources up: some connections only opened TCP, some sent half a TLS record, some finished the
// handshake and sent nothing. They run on the key-exchange threads, each holding a permit of its
// listener, and the stop ends every one of them before those threads go (a connection left to
// the threads' teardown used freed memory, which the sanitizer build reports). Each client then
// finds its connection closed.
TEST(DaemonRun, StopWithKeyExchangesOpenEndsThem) {
  namespace asio = velk_runtime::asio;
  namespace ssl = asio::ssl;
  using tcp = velk_runtime::tcp;
  const auto& pki = velk_nts::testing::test_pki();
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);
  const std::string_view alpn = "\x07ntske/1";
  SSL_CTX_set_alpn_protos(tls.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
  // The header of a handshake record of 512 bytes, and the first byte of its body.
  const std::array<std::uint8_t, 6> half_record{0x16, 0x03, 0x01, 0x02, 0x00, 0x01};

  for (const bool during_set_up : {false, true}) {
    SCOPED_TRACE(during_set_up ? "stop during the source set-up" : "stop while running");
    testing::LogCapture logs("info,velk_nts=debug");
    const tcp::endpoint ke(asio::ip::make_address("127.0.0.1"), testing::free_udp_port());
    const auto port = testing::free_udp_port();
    std::string extra = fmt::format(
        "[local_clock]\nenabled = true\n[nts]\nlisten = [\"127.0.0.1:{}\"]\ncert = '{}'\n"
        "key = '{}'\n",
        ke.port(), pki.cert.string(), pki.key.string());
    DaemonOptions options;
    if (during_set_up) {
      // A source whose key exchange is refused keeps the set-up retrying.
      extra += fmt::format(
          "[[source]]\ntype = \"server\"\nnts = true\naddress = \"127.0.0.1:{}\"\n",
          testing::free_udp_port());
      options.source_retry = 60s;
    }
    Daemon d(config_for("serve-only", port, {}, extra), options);
    ASSERT_TRUE(logs.wait_for({"INFO", "listening", fmt::format("addr=127.0.0.1:{}", port)}))
        << logs.dump();
    if (during_set_up) {
      ASSERT_TRUE(logs.wait_for({"some sources are not reachable yet; retrying"})) << logs.dump();
    }

    asio::io_context io;
    std::vector<tcp::socket> bare;
    for (int i = 0; i < 4; ++i) bare.emplace_back(io).connect(ke);
    for (int i = 0; i < 3; ++i) {
      auto& s = bare.emplace_back(io);
      s.connect(ke);
      asio::write(s, asio::buffer(half_record));
    }
    std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> idle;
    for (int i = 0; i < 3; ++i) {
      auto& s = idle.emplace_back(std::make_unique<ssl::stream<tcp::socket>>(io, tls));
      s->lowest_layer().connect(ke);
      s->handshake(ssl::stream_base::client);
    }
    // The handshakes were served after every earlier connection was accepted; let the last
    // handshake end on the server too.
    std::this_thread::sleep_for(200ms);

    d.stop();
    const auto r = d.wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value());
    EXPECT_EQ(logs.count({"INFO", "shutting down"}), 1u);

    // Each client reads to the end of its connection.
    std::size_t closed = 0;
    std::vector<std::string> read(bare.size() + idle.size());
    const auto count_end = [&closed](const velk_runtime::error_code&, std::size_t) { ++closed; };
    for (std::size_t i = 0; i < bare.size(); ++i) {
      asio::async_read(bare[i], asio::dynamic_buffer(read[i]), count_end);
    }
    for (std::size_t i = 0; i < idle.size(); ++i) {
      asio::async_read(*idle[i], asio::dynamic_buffer(read[bare.size() + i]), count_end);
    }
    io.run_for(5s);
    EXPECT_EQ(closed, bare.size() + idle.size());
    // Ended by the stop, not by an outcome of their own.
    EXPECT_EQ(logs.count({"velk_nts::server: NTS-KE"}), 0u) << logs.dump();
  }
}

// A stop that arrives before the run has started, with no sources to set up, still ends the
// run: the set-up and the stop finish together, and whichever wins the race, the stop is kept.
TEST(DaemonRun, StopBeforeTheStartEndsTheRun) {
  // The outcome could depend on how the two sides interleave, so one passing round proves little.
  // Each round gets its own directory, runtime and port.
  for (int round = 0; round < 20; ++round) {
    const auto dir = temp_dir();
    DaemonOptions options;
    options.config = dir / "riduzud.toml";
    std::ofstream(options.config) << config_for("serve-only", testing::free_udp_port(), {},
                                                "[local_clock]\nenabled = true\n");
    velk_runtime::asio::io_context io;
    auto stop = std::make_shared<velk_runtime::Notify>(io.get_executor());
    // Sent before the run exists, so the notification must be remembered until someone waits for
    // it.
    stop->notify();
    const RunResult r = velk_runtime::testing::run(
        io, daemon::run(std::move(options), daemon::shutdown_on_service_stop(stop), fast_timing()),
        2);
    EXPECT_TRUE(r.has_value()) << "round " << round;
    std::filesystem::remove_all(dir);
  }
}

// A real SIGINT must interrupt the waiting between attempts to reach a source, and must count as a
// normal stop and not as a failed start.
TEST(DaemonRun, CtrlCDuringSourceSetUpStopsCleanly) {
  testing::LogCapture logs;
  // An NTS source whose key exchange is refused at once keeps the set-up retrying.
  const auto ke_port = testing::free_udp_port();
  const auto port = testing::free_udp_port();
  const std::string text = config_for("serve-only", port, {}, "[local_clock]\nenabled = true\n") +
                           fmt::format("[[source]]\ntype = \"server\"\nnts = true\naddress = \"127.0.0.1:{}\"\n", ke_port);
  const auto dir = temp_dir();
  DaemonOptions options;
  options.config = dir / "riduzud.toml";
  // Far longer than the ten seconds allowed below, so a run that merely waits for the retry window
  // to end fails the test.
  options.source_retry = 60s;
  std::ofstream(options.config) << text;

  velk_runtime::asio::io_context io;
  // The log line shows that the set-up has begun to retry, so the signal is raised only then.
  // Raised before the daemon handles it, SIGINT would by default end the whole test process. If
  // the line never appears, no signal is sent.
  std::thread interrupter([&logs] {
    if (logs.wait_for({"some sources are not reachable yet; retrying"})) {
      std::this_thread::sleep_for(100ms);
      std::raise(SIGINT);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const RunResult r = velk_runtime::testing::run(
      io, daemon::run(std::move(options), daemon::shutdown_on_ctrl_c(), fast_timing()), 2);
  // The thread holds a reference to logs, so it has to be joined before that goes out of scope.
  interrupter.join();
  EXPECT_TRUE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(logs.count({"NTS-KE failed; skipping this source"}), 1u) << logs.dump();
  EXPECT_EQ(logs.count({"shutting down"}), 1u);
  // A stop must not be reported as sources that were given up.
  EXPECT_EQ(logs.count({"giving up"}), 0u);
  EXPECT_EQ(logs.count({"none of the configured sources"}), 0u);
  std::filesystem::remove_all(dir);
}

// A start-up step that fails after the clock was opened and tasks were started stops those
// tasks and releases the clock before the error is returned.
TEST(DaemonRun, FailedBindStopsStartedTasksAndReleasesTheClock) {
  testing::LogCapture logs;
  velk_runtime::asio::io_context holder;
  // Port 0 lets the system pick a free port. The socket stays open for the whole test, so the
  // daemon cannot bind that port.
  velk_runtime::udp::socket taken(holder, velk_runtime::udp::endpoint(
                                              velk_runtime::asio::ip::make_address("127.0.0.1"), 0));
  const auto busy = taken.local_endpoint().port();
  const auto first = testing::free_udp_port();
  testing::FakeUpstream upstream({});
  const auto dir = temp_dir();
  DaemonOptions options;
  options.config = dir / "riduzud.toml";
  // The order is what creates the situation: the first address binds and its task starts, and only
  // then does the second one fail.
  options.listen = {local(first), local(busy)};
  // Discipline mode is needed here, because serve-only mode leaves no clock adjustment to restore.
  std::ofstream(options.config) << config_for("discipline", 1123, {upstream.address()});
  velk_runtime::asio::io_context io;
  const RunResult r = velk_runtime::testing::run(
      io, daemon::run(std::move(options), daemon::shutdown_on_ctrl_c(), fast_timing()), 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            fmt::format("binding 127.0.0.1:{} (is another time service, e.g. W32Time, chronyd or "
                        "ntpd, already using this port?)",
                        busy));
  EXPECT_EQ(logs.count({"INFO", "listening", fmt::format("127.0.0.1:{}", first)}), 1u);
  EXPECT_EQ(logs.count({"restored the original OS clock adjustment"}), 1u) << logs.dump();
  // The first socket was closed with its task: the port can be bound again.
  velk_runtime::asio::io_context again;
  // This constructor opens and binds the socket and throws when the port is still taken, so a
  // socket left open by the daemon would show up here.
  EXPECT_NO_THROW(velk_runtime::udp::socket(
      again, velk_runtime::udp::endpoint(velk_runtime::asio::ip::make_address("127.0.0.1"), first)));
  std::filesystem::remove_all(dir);
}

TEST(DaemonRun, ConfigurationErrorCarriesTheLoadingContext) {
  velk_runtime::asio::io_context io;
  DaemonOptions options;
  options.config = "no-such-dir/riduzud.toml";
  const RunResult r =
      velk_runtime::testing::run(io, daemon::run(std::move(options), daemon::shutdown_on_ctrl_c()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "loading no-such-dir/riduzud.toml");
  // Link 0 is the outer context that message() returns, and link 1 is its cause. rfind with
  // position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.error().links().at(1).rfind("could not read config file: ", 0), 0u);
}

// A configuration or an NTS certificate path naming a folder, a FIFO, a device or a huge file
// ends the start at once with its context; nothing waits on it or reads it whole.
TEST(DaemonRun, UnreadableFilesEndTheStartWithTheirContext) {
  const velk_platform::testing::UnreadableFiles unreadable;
  const auto dir = temp_dir();
  // Each path is used twice: first as the configuration itself, then as certificate and key of an
  // otherwise usable configuration.
  for (const auto& c : unreadable.cases()) {
    const std::string path = velk_runtime::path_text(c.path);
    velk_runtime::asio::io_context io;
    DaemonOptions options;
    options.config = c.path;
    RunResult r =
        velk_runtime::testing::run(io, daemon::run(std::move(options), daemon::shutdown_on_ctrl_c()));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().links().at(0), "loading " + path);
    EXPECT_EQ(r.error().links().at(1), "could not read config file: " + c.error);

    // The options were moved into the first run, so they are set up afresh.
    options = {};
    options.config = dir / "riduzud.toml";
    // The paths stand in single quotes, which TOML reads literally, so backslashes in a Windows
    // path are not taken as escapes. The file is truncated because every case rewrites it.
    std::ofstream(options.config, std::ios::trunc)
        << config_for("serve-only", testing::free_udp_port(), {},
                      fmt::format("[local_clock]\nenabled = true\n[nts]\nlisten = "
                                  "[\"127.0.0.1:{}\"]\ncert = '{}'\nkey = '{}'\n",
                                  testing::free_udp_port(), path, path));
    r = velk_runtime::testing::run(io, daemon::run(std::move(options), daemon::shutdown_on_ctrl_c()),
                                   2);
    ASSERT_FALSE(r.has_value()) << c.what;
    // The full chain is compared, so an extra or missing layer of context fails too.
    EXPECT_EQ(r.error().links(),
              (std::vector<std::string>{"loading the NTS certificate/key ([nts] cert/key)",
                                        "certificate/key file: " + path + ": I/O error: " + c.error}))
        << c.what;
  }
  std::filesystem::remove_all(dir);
}

// Tasks are aborted and awaited one after the other in start order, and the clock is released
// only after the last has ended.
TEST(DaemonShutdown, StopsTasksInOrderThenReleasesTheClock) {
  // A clock that only notes when it is released. The other members return fixed values because the
  // interface requires them.
  struct Recorder final : SystemClock {
    std::vector<std::string>* events = nullptr;
    velk_core::NtpTimestamp now() override { return 0; }
    std::expected<void, ClockError> step(double) override { return {}; }
    std::expected<void, ClockError> set_frequency(double) override { return {}; }
    std::expected<void, ClockError> release() override {
      events->push_back("release");
      // Fails on purpose: the shutdown has to log the error and still complete.
      return std::unexpected(ClockError::permission_denied());
    }
    double resolution() const override { return 1; }
    std::int8_t precision() const override { return -20; }
  };
  testing::LogCapture logs;
  std::vector<std::string> events;
  auto clock = std::make_shared<Recorder>();
  // A plain pointer is enough, because events is declared before the clock and so outlives it.
  clock->events = &events;
  velk_runtime::asio::io_context io;
  velk_runtime::testing::run(
      io,
      [](std::vector<std::string>* ev, std::shared_ptr<SystemClock> c) -> awaitable<void> {
        auto ex = co_await velk_runtime::asio::this_coro::executor;
        std::vector<velk_runtime::TaskHandle> tasks;
        for (int i = 0; i < 3; ++i) {
          // The coroutine gets its data as parameters, which are copied into its frame. Captures
          // would stay in the lambda object, a temporary that is gone after this statement while
          // the coroutine is still asleep.
          tasks.push_back(velk_runtime::spawn(
              ex,
              [](std::vector<std::string>* e, int n) -> awaitable<void> {
                // Aborting ends the sleep with an exception. Swallowing it lets the coroutine go
                // on to record that it ended.
                try {
                  co_await velk_runtime::sleep_for(1h);
                } catch (...) {
                }
                // Ending takes a moment (longest for the first), so aborting them all at once
                // would show in the order.
                std::this_thread::sleep_for(std::chrono::milliseconds(30 - 10 * n));
                e->push_back(fmt::format("task {}", n));
              }(ev, i),
              "t"));
        }
        // Returns only after the tasks have ended and the release was tried, so events is complete
        // when the outer run returns.
        co_await daemon::shutdown(std::move(tasks), std::move(c));
      }(&events, clock),
      3);
  EXPECT_EQ(events, (std::vector<std::string>{"task 0", "task 1", "task 2", "release"}));
  EXPECT_EQ(logs.count({"ERROR", "failed to restore the OS clock adjustment", "insufficient privileges"}), 1u)
      << logs.dump();
}

TEST(DaemonPieces, ConfigDirAnnouncedPortAndPeerFilter) {
  const auto dir = temp_dir();
  std::ofstream(dir / "riduzud.toml") << "";
  // For an existing file the result is the canonical directory, with symbolic links resolved, so
  // the expected path is made canonical too.
  EXPECT_EQ(daemon::config_dir(dir / "riduzud.toml"), std::filesystem::canonical(dir));
  EXPECT_EQ(daemon::config_dir(""), std::filesystem::path("."));
  EXPECT_EQ(daemon::config_dir("/"), std::filesystem::path("."));
  // A file that does not exist yields an empty path, unlike the "." for an empty path or the root.
  EXPECT_EQ(daemon::config_dir("surely-missing-velkd.toml"), std::filesystem::path(""));
  std::filesystem::remove_all(dir);

  using V = std::vector<SocketAddr>;
  // Only the first address decides: with the standard NTP port 123 in front there is nothing to
  // announce, even though 1123 follows. In the reverse order 1123 is announced.
  EXPECT_EQ(daemon::announced_ntp_port(V{local(123), local(1123)}), std::nullopt);
  EXPECT_EQ(daemon::announced_ntp_port(V{local(1123), local(123)}), std::optional<std::uint16_t>(1123));

  velk_config::ServerConfig server;
  server.allow = {*velk_config::IpNet::from_str("192.0.2.0/24")};
  // This address lies inside the allowed network as well, so the check below shows that deny wins
  // over allow.
  server.deny = {*velk_config::IpNet::from_str("192.0.2.9")};
  const auto ip = [](const char* t) { return velk_runtime::asio::ip::make_address(t); };
  EXPECT_TRUE(daemon::ke_peer_allowed(server, ip("192.0.2.1")));
  // An IPv4 address in its IPv6-mapped form is judged by the IPv4 rules.
  EXPECT_TRUE(daemon::ke_peer_allowed(server, ip("::ffff:192.0.2.1")));
  EXPECT_FALSE(daemon::ke_peer_allowed(server, ip("192.0.2.9")));
  EXPECT_FALSE(daemon::ke_peer_allowed(server, ip("198.51.100.1")));
  // Loopback is admitted although it is outside the allowed network.
  EXPECT_TRUE(daemon::ke_peer_allowed(server, ip("127.0.0.1")));
}

}  // namespace
}  // namespace velkd
