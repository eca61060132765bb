/*
 * Runs the service entry points for the daemon and the updater from start to finish, against a
 * FakeSystem that records status reports and keeps the registered control handler. A test builds a
 * command line, calls the entry, which blocks until the run is over, and then compares the ordered
 * reports and the lines of a real log file. Stop requests go through the recorded handler, as the
 * service manager would send them. The fixtures give each test its own temporary folder and
 * uninstall the logging afterwards, since that is shared by the whole test program.
 */
#include "daemon/service/entry.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon.hpp"
#include "daemon/service/folders.hpp"
#include "daemon/service/tests/fake_system.hpp"
#include "runtime/asio.hpp"
#include "runtime/log.hpp"

namespace velkd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSystem;

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port() {
  namespace asio = velk_runtime::asio;
  asio::io_context io;
  // Binding to port 0 lets the operating system choose an unused port. The socket closes on
  // return, which frees the port for the daemon to bind.
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

fs::path temp_dir(std::string_view tag) {
  // The clock reading keeps folders of successive tests and runs apart, so old logs are not read
  // by mistake.
  const auto dir = fs::temp_directory_path() /
                   fmt::format("velkd-{}-{}", tag,
                               std::chrono::steady_clock::now().time_since_epoch().count());
  fs::create_directories(dir);
  return dir;
}

// The logging keeps every sink it ever installed, so the log files stay open for the life of
// the test program; Windows can't remove a folder with an open file in it (and Wine's removal
// of one does not return), so there the temporary folder is left behind.
void remove_log_folder(const fs::path& dir) {
#ifndef _WIN32
  // The error_code overload does not throw on a failed removal, which matters because the fixtures
  // call this from their destructors.
  std::error_code ec;
  fs::remove_all(dir, ec);
#else
  (void)dir;
#endif
}

// A file that does not exist yet yields an empty list, so a test may poll the log before the
// service has created it.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Both texts must occur in the same line, in any order; matches spread over two lines do not
// count.
bool has_line(const std::vector<std::string>& lines, std::string_view a, std::string_view b = "") {
  for (const auto& l : lines) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  }
  return false;
}

// The values are state, accepted controls, exit code, service-specific code and wait hint.
// Accepted controls are a bit mask: 5 is stop (1) plus shutdown (4).
const StatusReport kRunning{ServiceState::Running, 5, 0, 0, 0ms};
// No further controls are accepted while stopping, and the manager is told to allow 10 s.
const StatusReport kStopPending{ServiceState::StopPending, 0, 0, 0, 10000ms};
const StatusReport kStoppedClean{ServiceState::Stopped, 0, 0, 0, 0ms};
// Exit code 1066 tells Windows that the real code is in the service-specific field, here 1.
const StatusReport kStoppedFailed{ServiceState::Stopped, 0, 1066, 1, 0ms};

TEST(ControlHandlers, ResultCodes) {
  velk_runtime::asio::io_context io;
  velk_runtime::Notify stop(io.get_executor());
  struct Case {
    std::uint32_t control;
    std::uint32_t daemon;
    std::uint32_t updater;
  };
  // In the Windows numbering 1 is stop, 5 shutdown, 15 preshutdown and 4 interrogate, while 2 and
  // 3 are pause and continue. The daemon accepts the first three as stop requests; the updater
  // answers them with 120, "call not implemented". Interrogate must succeed for both.
  const Case cases[] = {{1, 0, 120}, {5, 0, 120}, {15, 0, 120}, {4, 0, 0},
                        {2, 120, 120}, {3, 120, 120}, {0x40, 120, 120}};
  for (const auto& c : cases) {
    EXPECT_EQ(daemon_control_handler(c.control, stop), c.daemon) << c.control;
    EXPECT_EQ(updater_control_handler(c.control), c.updater) << c.control;
  }
}

TEST(ControlHandlers, AStopBeforeTheWaitIsKept) {
  velk_runtime::asio::io_context io;
  auto stop = std::make_shared<velk_runtime::Notify>(io.get_executor());
  EXPECT_EQ(daemon_control_handler(kControlStop, *stop), kNoError);
  EXPECT_EQ(daemon_control_handler(kControlShutdown, *stop), kNoError);  // a repeat only signals
  bool done = false;
  // The coroutine does not start until io runs, so both signals come before its wait. Notify has
  // to remember them, or a stop sent early in start-up would be lost.
  velk_runtime::asio::co_spawn(io, daemon::shutdown_on_service_stop(stop),
                               [&](std::exception_ptr) { done = true; });
  // The limit turns a lost signal into a failed check instead of a test that hangs.
  io.run_for(2s);
  EXPECT_TRUE(done);
}

// Gives each test a temporary folder, a fake system and a service-run command line that logs into
// that folder. The destructor uninstalls the logging before it tries to remove the folder, so that
// no more is written there.
class TimeServiceEntry : public ::testing::Test {
 protected:
  TimeServiceEntry() : dir_(temp_dir("svc-entry")), system_(false) {}
  ~TimeServiceEntry() override {
    velk_runtime::log::uninstall();
    remove_log_folder(dir_);
  }
  std::vector<std::string> args(const fs::path& config, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"velkd.exe", "service-run", "--config", config.string(),
                                  "--log-file", log().string()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  fs::path log() const { return dir_ / "velkd.log"; }
  // Writes a configuration with no sources and the dashboard off, listening on loopback alone.
  // Tests may append to the file, because a [[source]] header starts a new top-level TOML table.
  fs::path config(std::uint16_t port) {
    const auto path = dir_ / "riduzud.toml";
    std::ofstream(path) << fmt::format(
        "mode = \"serve-only\"\n[server]\nlisten = [\"127.0.0.1:{}\"]\n[dashboard]\nenabled = "
        "false\n[local_clock]\nenabled = true\n",
        port);
    return path;
  }

  fs::path dir_;
  FakeSystem system_;
};

TEST(ServiceDaemonOptions, SourceRetryIsAlways180Seconds) {
  RunArgs args;
  args.config = "C:\\ProgramData\\RiduZUD\\riduzud.toml";
  args.listen = {*velk_config::SocketAddr::parse("127.0.0.1:1123"),
                 *velk_config::SocketAddr::parse("[::1]:1123")};
  // A value other than the expected 180, to show that the service run replaces the option while
  // the configuration path and listen addresses pass through unchanged.
  args.source_retry = 5;
  const DaemonOptions options = service_daemon_options(args);
  EXPECT_EQ(options.config, args.config);
  EXPECT_EQ(options.listen, args.listen);
  EXPECT_EQ(options.source_retry, 180s);
}

TEST_F(TimeServiceEntry, StopControlDuringSourceSetUpEndsACleanRun) {
  // An NTS source whose key exchange is refused at once keeps the set-up retrying.
  const auto port = free_udp_port();
  const auto config_path = config(port);
  std::ofstream(config_path, std::ios::app)
      << fmt::format("[[source]]\ntype = \"server\"\nnts = true\naddress = \"127.0.0.1:{}\"\n",
                     free_udp_port());
  // The entry blocks the test's own thread, so the stop has to come from another one.
  std::thread stopper([this] {
    // Waits up to 1000 x 10 ms, about 10 s, for the line that shows the set-up is retrying; by
    // then the handler is registered. The stop is sent even if the line never appears, so that the
    // run can still end.
    for (int i = 0; i < 1000; ++i) {
      if (has_line(lines_of(log()), "some sources are not reachable yet; retrying")) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(system_.handler(kControlStop), kNoError);
  });
  daemon_service_main(system_, args(config_path, {"--source-retry", "5"}));
  // The thread uses the fixture's members, so it must finish before they are checked or destroyed.
  stopper.join();
  // The handler stays usable after the run, when its runtime is gone: a late stop only signals.
  EXPECT_EQ(system_.handler(kControlShutdown), kNoError);
  EXPECT_EQ(system_.handler(kControlStop), kNoError);
  EXPECT_EQ(system_.registered_name, "RiduZUD");
  EXPECT_EQ(system_.reports, (std::vector<StatusReport>{kRunning, kStopPending, kStoppedClean}));
  const auto lines = lines_of(log());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(has_line(lines, "INFO velkd::winservice: RiduZUD service starting version=\"0.1.0\""));
  EXPECT_NE(lines.back().find("INFO velkd::winservice: RiduZUD service stopped"), std::string::npos)
      << lines.back();
}

TEST_F(TimeServiceEntry, ABadConfigurationEndsWithServiceSpecificCode1) {
  daemon_service_main(system_, args(dir_ / "missing.toml"));
  // Running is reported before the configuration is loaded, so even a missing file goes through
  // the full sequence of Running, StopPending and Stopped.
  EXPECT_EQ(system_.reports, (std::vector<StatusReport>{kRunning, kStopPending, kStoppedFailed}));
  const auto lines = lines_of(log());
  EXPECT_TRUE(has_line(lines, "RiduZUD service starting"));
  EXPECT_TRUE(has_line(lines, "ERROR velkd::winservice: RiduZUD service stopped with an error",
                       "error=\"loading "));
}

TEST_F(TimeServiceEntry, AnUnreadableCommandLineStillLeavesTheServiceStopped) {
  const std::vector<std::vector<std::string>> bad = {
      {"velkd.exe", "service-run", "--listen", "localhost:123"},
      {"velkd.exe", "run"},
      {"velkd.exe", "service-run", "--log-level", "no=such=level", "--log-file",
       (dir_ / "x.log").string()},
  };
  for (const auto& a : bad) {
    // The fake is shared by all the cases, so its reports are cleared to show that each bad
    // command line gives exactly one report, Stopped, and never Running.
    system_.reports.clear();
    daemon_service_main(system_, a);
    EXPECT_EQ(system_.reports, std::vector<StatusReport>{kStoppedFailed});
  }
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(TimeServiceEntry, AFailedRunningReportIsLoggedAndTheServiceStopped) {
  // Makes the first report fail. The fake still records it, so kRunning appears in the list,
  // followed directly by Stopped with no StopPending between them.
  system_.fail_report = 1;
  daemon_service_main(system_, args(config(free_udp_port())));
  EXPECT_EQ(system_.reports, (std::vector<StatusReport>{kRunning, kStoppedFailed}));
  const auto lines = lines_of(log());
  EXPECT_TRUE(has_line(lines, "ERROR velkd::winservice: service failed",
                       "error=\"IO error in winapi call: "));
  // The starting line is written only once the Running report has succeeded.
  EXPECT_FALSE(has_line(lines, "RiduZUD service starting"));
}

TEST_F(TimeServiceEntry, AHandlerThatCannotBeRegisteredIsLogged) {
  system_.fail_register = true;
  daemon_service_main(system_, args(config(free_udp_port())));
  // Status can be reported only through the handle that registration returns, so nothing is
  // reported here. The log is already set up by then and is the one place where the failure shows.
  EXPECT_TRUE(system_.reports.empty());
  EXPECT_TRUE(has_line(lines_of(log()), "service failed", "IO error in winapi call"));
}

// Puts the fake's own program path in a "program" folder, from which the updater entry derives
// both the program folder and its log location. The "previous" folder is left for the entry to
// create.
class UpdaterEntry : public ::testing::Test {
 protected:
  UpdaterEntry() : dir_(temp_dir("svc-updater")) {
    system_.exe = dir_ / "program" / "velkd.exe";
    fs::create_directories(dir_ / "program");
  }
  ~UpdaterEntry() override {
    velk_runtime::log::uninstall();
    remove_log_folder(dir_);
  }
  fs::path log() const {
    return windows_join(windows_join(dir_ / "program", "previous"), "updater.log");
  }
  std::vector<std::string> args() const {
    return {"velkd.exe", "updater-run", "--data", (dir_ / "data").string()};
  }

  fs::path dir_;
  FakeSystem system_;
};

// The accepted controls are 0, so the manager will not offer a stop in the middle of an update.
// Both updater reports carry the same wait hint of 120 s.
const StatusReport kUpdaterRunning{ServiceState::Running, 0, 0, 0, 120000ms};
const StatusReport kUpdaterStopped{ServiceState::Stopped, 0, 0, 0, 120000ms};

TEST_F(UpdaterEntry, NothingToDo) {
  fs::path seen_data, seen_program;
  daemon_service_main(system_, {});  // not this entry's command line: no effect on the log
  // The call above leaves a report of its own, which would otherwise come before the updater's
  // two.
  system_.reports.clear();
  updater_service_main(system_, args(),
                       [&](const fs::path& data, const fs::path& program, ServiceControl&) {
                         seen_data = data;
                         seen_program = program;
                         // The updater accepts no controls while it works.
                         EXPECT_EQ(system_.handler(kControlStop), kErrorCallNotImplemented);
                         // An empty optional means there was nothing to do; it is logged as
                         // information and does not count as a failure.
                         return std::optional<UpdaterOutcome>{};
                       });
  EXPECT_EQ(system_.registered_name, "RiduZUDUpdater");
  EXPECT_EQ(seen_data, dir_ / "data");
  EXPECT_EQ(seen_program, dir_ / "program");
  EXPECT_EQ(system_.reports, (std::vector<StatusReport>{kUpdaterRunning, kUpdaterStopped}));
  const auto lines = lines_of(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO velkd::winservice: updater started with nothing to do"),
            std::string::npos);
}

TEST_F(UpdaterEntry, OutcomesAreLoggedAndTheServiceStopsWithCode0) {
  // The three runs append to one log, so line i belongs to run i. A failed outcome logs its action
  // and error but not the versions, with the error quoted and escaped as Some("...") or written as
  // None.
  updater_service_main(system_, args(), [](const fs::path&, const fs::path&, ServiceControl&) {
    return std::optional<UpdaterOutcome>(UpdaterOutcome{true, "install", "0.1.0", "0.2.0", {}});
  });
  updater_service_main(system_, args(), [](const fs::path&, const fs::path&, ServiceControl&) {
    return std::optional<UpdaterOutcome>(
        UpdaterOutcome{false, "install", "0.1.0", "?", "bad \"sig\""});
  });
  updater_service_main(system_, args(), [](const fs::path&, const fs::path&, ServiceControl&) {
    return std::optional<UpdaterOutcome>(UpdaterOutcome{false, "rollback", "0.2.0", "0.1.0", {}});
  });
  const auto lines = lines_of(log());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO velkd::winservice: update finished action=install from=0.1.0 "
                          "to=0.2.0"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("ERROR velkd::winservice: update failed action=install "
                          "error=Some(\"bad \\\"sig\\\"\")"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("update failed action=rollback error=None"), std::string::npos);
  // Each run adds a Running and a Stopped report, so the odd positions are the final ones. A
  // failed update still stops with code 0, as its failure is told by the log.
  for (std::size_t i = 0; i < system_.reports.size(); i += 2) {
    EXPECT_EQ(system_.reports[i + 1], kUpdaterStopped);
  }
}

TEST_F(UpdaterEntry, WorksWithoutALogAndNotWithoutAHandler) {
  // A file where the folder "previous" should be: no log, the update still runs.
  fs::remove_all(dir_ / "program");
  // A plain file now has the name of the program folder, so nothing can be created beneath it.
  std::ofstream(dir_ / "program") << "";
  system_.exe = dir_ / "program" / "velkd.exe";
  int runs = 0;
  const UpdaterWork work = [&](const fs::path&, const fs::path&, ServiceControl&) {
    ++runs;
    return std::optional<UpdaterOutcome>{};
  };
  updater_service_main(system_, args(), work);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(system_.reports.size(), 2u);
  system_.fail_register = true;
  updater_service_main(system_, args(), work);
  // The count stays at 1: without a registered handler the work is not run at all.
  EXPECT_EQ(runs, 1);
}

#ifndef _WIN32
TEST(ServiceDispatch, StartedFromAConsoleTheEntriesFailWithTheirContext) {
  auto r = run_time_service();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "`service-run` is started by the Windows service manager; to run velkd yourself, use "
            "`velkd --config <file>`");
  // The message is context placed around an underlying error, which must be kept as a cause.
  EXPECT_FALSE(r.error().causes().empty());
  auto u = run_updater_service();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "`updater-run` is started by the Windows service manager");
}
#endif

}  // namespace
}  // namespace velkd
