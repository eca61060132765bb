/*
 * Exercises the service commands (install, uninstall, start, stop, status) against a fake
 * operating system, so no real service is touched, while program, configuration and backup files
 * are real ones in a temporary folder. The fixture builds the fake system, derives the install
 * layout from its environment and hands both to the commands through one host object. A test
 * prepares files and fake services, calls run(), then checks the returned error chain, the printed
 * text, the recorded system calls and the files on disk. That state lasts for one whole test, so a
 * test that runs several commands clears the services, calls or output it doesn't want to see
 * again. The path and command-output helpers are tested at the level of single functions.
 */
#include "daemon/service/commands.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/service/control.hpp"
#include "daemon/service/folders.hpp"
#include "daemon/service/tests/fake_system.hpp"

namespace velkd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;
using testing::FakeSystem;

// A computer with a temporary ProgramFiles and ProgramData, a program to install, and a
// configuration to install.
class ServiceCommandTest : public ::testing::Test {
 protected:
  // The clock count in the folder name keeps one test's files apart from another's. The cleanup
  // callback only records the folder it is given, so a test can check the request without a
  // deletion going on behind it.
  ServiceCommandTest()
      : root_(fs::temp_directory_path() /
              ("velkd-svc-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))),
        host_{system_, facts(), out_, [this](const fs::path& p) { cleaned_.push_back(p); }} {
    fs::create_directories(root_ / "pf");
    fs::create_directories(root_ / "pd");
    fs::create_directories(root_ / "build");
    // The environment has to be filled in before install_layout() below, which gets nothing but
    // the fake system to work out its paths from.
    system_.env["ProgramFiles"] = (root_ / "pf").string() + "/";
    system_.env["ProgramData"] = (root_ / "pd").string() + "/";
    system_.exe = root_ / "build" / "velkd.exe";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // any command copies it. The text "program v1" later identifies which build was installed.
    std::ofstream(*system_.exe) << "program v1";
    layout_ = install_layout(system_);
  }
  // The error_code overload keeps a failed cleanup from throwing out of a destructor, which would
  // end the whole test program.
  ~ServiceCommandTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The lambdas capture this and read the flags when they are called, not when facts() runs. That
  // is why the constructor can call it while the flags, declared after host_, are not initialized
  // yet.
  ComputerFacts facts() {
    return {[this] { return w32time_ ? std::vector<std::string>{"W32Time (Windows Time)"}
                                     : std::vector<std::string>{}; },
            [this] { return vm_services_; }, [this] { return domain_controller_; }};
  }

  // With the default name, each call overwrites the same file and returns the same path. A test
  // that needs the earlier text has to read it before it writes the next configuration.
  fs::path write_config(std::string_view text, std::string name = "riduzud.toml") {
    const auto path = root_ / name;
    std::ofstream(path) << text;
    return path;
  }
  // The port decides whether the configuration collides with Windows Time: 123 does, 1123 doesn't.
  // The local clock is enabled because this configuration names no source.
  fs::path serve_only(std::uint16_t port) {
    return write_config(fmt::format(
        "mode = \"serve-only\"\n[server]\nlisten = [\"127.0.0.1:{}\"]\n[local_clock]\nenabled = "
        "true\n",
        port));
  }
  // A configuration that steers the clock, so it conflicts with Windows Time whatever port is
  // served.
  fs::path discipline() {
    return write_config(
        "mode = \"discipline\"\n[[source]]\ntype = \"server\"\naddress = \"127.0.0.1:123\"\n");
  }

  // Returns the error instead of asserting on it, so that a test can check either outcome.
  std::expected<void, velk_runtime::Error> run(const ServiceCommand& command) {
    return service_command(command, host_);
  }
  // Sets the configuration path alone; the other options keep their defaults, which means the
  // service is started, Windows Time is not replaced and the log level is "info".
  static Install install(fs::path config) {
    Install i;
    i.config = std::move(config);
    return i;
  }
  // A file that can't be opened reads as an empty string, not as an error. Comparing two missing
  // files would therefore succeed, so a test should also pin down the text or the existence of one
  // of them.
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
  FakeSystem system_;
  std::ostringstream out_;
  // Folders passed to the cleanup callback, in call order.
  std::vector<fs::path> cleaned_;
  // Declared after system_, out_ and cleaned_ because its initializer uses them. Moving it above
  // them would hand it objects that don't exist yet.
  ServiceHost host_;
  // The paths the commands are expected to use; tests compare against these instead of spelling
  // out folders.
  InstallLayout layout_;
  // What the computer facts report: Windows Time running, the machine being a domain controller,
  // and the names of running virtual machine services.
  bool w32time_ = false;
  bool domain_controller_ = false;
  std::vector<std::string> vm_services_;
};

// Checks the result of a first install twice over: the state each fake service ends in, and the
// order of the calls that led there. The order matters because a later step relies on the earlier
// ones having worked.
TEST_F(ServiceCommandTest, InstallRegistersBothServicesAndStartsTheTimeService) {
  ASSERT_TRUE(run(install(discipline())).has_value()) << out_.str();
  EXPECT_EQ(read(layout_.program()), "program v1");
  EXPECT_EQ(read(layout_.config()), read(root_ / "riduzud.toml"));
  // A first install replaces no configuration, so there is nothing to back up.
  EXPECT_FALSE(fs::exists(layout_.backup()));

  const FakeService& time = system_.services.at("RiduZUD");
  ASSERT_TRUE(time.config.has_value());
  EXPECT_EQ(time.config->display_name, "RiduZUD Time Server");
  EXPECT_EQ(time.config->start_type, kAutoStart);
  EXPECT_EQ(time.config->program, layout_.program());
  // The service is pointed at the installed copy of the configuration, not at the file given to
  // the install, so that file may be moved or deleted afterwards.
  EXPECT_EQ(time.config->arguments,
            (std::vector<std::string>{"service-run", "--config", layout_.config().string(),
                                      "--log-file", layout_.log().string(), "--log-level", "info"}));
  EXPECT_EQ(time.config->account, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(time.description, kServiceDescription);
  EXPECT_TRUE(time.delayed_auto_start);
  ASSERT_TRUE(time.failure_actions.has_value());
  EXPECT_EQ(time.failure_actions->restarts, 3u);
  // The delay is 10 seconds and the reset period is one day (86400 s), so up to three restarts are
  // tried before the failure count starts over.
  EXPECT_EQ(time.failure_actions->restart_delay, 10000ms);
  EXPECT_EQ(time.failure_actions->reset_period, 86400s);
  EXPECT_TRUE(time.failure_on_non_crash);
  EXPECT_EQ(time.state, ServiceState::Running);

  const FakeService& updater = system_.services.at("RiduZUDUpdater");
  EXPECT_EQ(updater.config->start_type, kDemandStart);
  EXPECT_EQ(updater.config->arguments,
            (std::vector<std::string>{"updater-run", "--data", layout_.data_dir.string()}));
  // Unlike the time service, the updater is registered without naming an account.
  EXPECT_FALSE(updater.config->account.has_value());
  EXPECT_EQ(updater.description, kUpdaterDescription);

  // The grant names the LocalService account by its well-known SID, which is the same on every
  // Windows language, while the account's display name is not. The inheritance flags extend the
  // right to files and folders created later, such as new logs.
  EXPECT_EQ(system_.calls_starting("run "),
            (std::vector<std::string>{
                "run icacls " + layout_.data_dir.string() + " /grant *S-1-5-19:(OI)(CI)M /T /Q",
                "run sc.exe sdset RiduZUDUpdater " + std::string(kUpdaterSddl)}));
  // One manager handle serves the whole install, and the next check shows that it and the service
  // handles are closed again.
  EXPECT_EQ(system_.calls_starting("open_manager"), std::vector<std::string>{"open_manager 0x3"});
  EXPECT_EQ(system_.open_handles, 0);
  // The steps in order, polls and closes left out.
  std::vector<std::string> steps;
  // Polls and sleeps depend on how long the fake service takes to change state, so leaving them in
  // would tie the expected list to timing.
  for (const auto& c : system_.calls) {
    if (!c.starts_with("query") && !c.starts_with("sleep") && !c.starts_with("close")) {
      steps.push_back(c);
    }
  }
  // The folder rights are granted before the service that needs them exists, and the updater gets
  // its access rules right after it is created. Starting comes last, so a failure in any earlier
  // step doesn't leave a half-configured service running.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "open_manager 0x3",
                       "open RiduZUD 0x10024",  // not there yet: created below
                       "run icacls " + layout_.data_dir.string() +
                           " /grant *S-1-5-19:(OI)(CI)M /T /Q",
                       "create RiduZUD 0x16",
                       "set_description RiduZUD",
                       "set_delayed_auto_start RiduZUD",
                       "set_failure_actions RiduZUD",
                       "set_failure_actions_on_non_crash RiduZUD",
                       "open RiduZUDUpdater 0x6",
                       "create RiduZUDUpdater 0x6",
                       "set_description RiduZUDUpdater",
                       "run sc.exe sdset RiduZUDUpdater " + std::string(kUpdaterSddl),
                       "open RiduZUD 0x16",
                       "start RiduZUD",
                   }));

  EXPECT_EQ(out_.str(), "Installed the RiduZUD service.\n"
                        "  program: " + layout_.program().string() + "\n"
                        "  config:  " + layout_.config().string() + "\n"
                        "  log:     " + layout_.log().string() + "\n"
                        "  account: NT AUTHORITY\\LocalService, automatic (delayed) start, "
                        "restarts on failure\n"
                        "Service started.\n");
}

// Installs twice with a changed configuration and a new log level. The second run has to update
// the existing services in place and save the configuration it replaces.
TEST_F(ServiceCommandTest, ReinstallStopsReconfiguresAndBacksUpTheConfiguration) {
  const auto config = discipline();
  ASSERT_TRUE(run(install(config)).has_value());
  // Changes the source type from "server" to "pool", so the installed copy and the backup can be
  // told apart by their text.
  std::ofstream(config) << "mode = \"discipline\"\n[[source]]\ntype = \"pool\"\naddress = "
                           "\"127.0.0.1:123\"\n";
  // Read now because the second install overwrites this file; the backup is compared with it
  // later.
  const std::string first_copy = read(layout_.config());
  out_.str("");
  // Drops the first install's calls. Its two "create" entries would otherwise make the check for
  // no creation fail.
  system_.calls.clear();

  Install again = install(config);
  again.log_level = "debug";
  ASSERT_TRUE(run(again).has_value()) << out_.str();
  // The first install left the service running, so the second one has to stop it before replacing
  // files.
  EXPECT_TRUE(out_.str().starts_with("Stopping the existing RiduZUD service\u2026\n"));
  EXPECT_EQ(read(layout_.backup()), first_copy);
  EXPECT_EQ(read(layout_.config()), read(config));
  EXPECT_TRUE(system_.calls_starting("create").empty());
  // One change for the time service and one for the updater.
  EXPECT_EQ(system_.calls_starting("change_config").size(), 2u);
  const auto& args = system_.services.at("RiduZUD").config->arguments;
  // The log level is the last pair of arguments, so comparing the final two entries is enough to
  // see that the new option reached the registered command line.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--log-level", "debug"}));

  // The installed configuration itself as --config: nothing is copied, no new backup.
  fs::remove(layout_.backup());
  // Source and destination are the same file here. The backup was removed above, so if one exists
  // afterwards, this run wrote it.
  ASSERT_TRUE(run(install(layout_.config())).has_value());
  EXPECT_FALSE(fs::exists(layout_.backup()));
  EXPECT_EQ(system_.open_handles, 0);
}

// Covers a source file that the install itself is about to overwrite. Call the texts A (port 1123)
// and B (port 1124): after two installs the configuration is B and the backup A, and installing
// the backup must swap them. Saving B over the backup before A has been read would lose A.
TEST_F(ServiceCommandTest, InstallingTheBackupPutsItBackAndKeepsTheCurrentOneAsBackup) {
  const auto config = serve_only(1123);
  const std::string old_text = read(config);
  ASSERT_TRUE(run(install(config)).has_value());
  // Writes to the same path as the first configuration, which is why old_text was read beforehand.
  const auto newer = serve_only(1124);
  const std::string new_text = read(newer);
  ASSERT_TRUE(run(install(newer)).has_value());
  ASSERT_EQ(read(layout_.backup()), old_text);

  ASSERT_TRUE(run(install(layout_.backup())).has_value());
  EXPECT_EQ(read(layout_.config()), old_text);
  EXPECT_EQ(read(layout_.backup()), new_text);
}

// When the running program is already the installed one, there is nothing to copy. The "program
// v2" left at the old build path would show up in the installed file if the install took its
// program from there.
TEST_F(ServiceCommandTest, InstallFromTheInstalledProgramCopiesNoProgram) {
  ASSERT_TRUE(run(install(discipline())).has_value());
  system_.exe = layout_.program();
  std::ofstream(root_ / "build" / "velkd.exe") << "program v2";
  ASSERT_TRUE(run(install(discipline())).has_value());
  EXPECT_EQ(read(layout_.program()), "program v1");
}

// Runs the combinations of Windows Time, domain controller, replace option and configuration, and
// checks which are refused and with which message.
TEST_F(ServiceCommandTest, WindowsTimeAndDomainControllerChecks) {
  const std::string w32_serve =
      "Windows Time (W32Time) is running: it holds UDP port 123, so RiduZUD can't work alongside "
      "it. Re-run with --replace-w32time to stop and disable it (`velkd service uninstall "
      "--restore-w32time` brings it back).";
  const std::string w32_discipline =
      "Windows Time (W32Time) is running: it holds UDP port 123 and steers the clock, so RiduZUD "
      "can't work alongside it. Re-run with --replace-w32time to stop and disable it (`velkd "
      "service uninstall --restore-w32time` brings it back).";
  const std::string dc = "This server is a domain controller.";
  struct Case {
    bool w32time;
    bool dc;
    bool replace;
    int config;  // 0: serve-only off port 123, 1: serve-only on 123, 2: discipline
    std::string refusal;  // empty: installs
  };
  // Windows Time blocks port 123 and clock steering, but not serving on 1123, and the replace
  // option lifts the block. A domain controller is refused when Windows Time is running or its
  // replacement is asked for, even on port 1123; with neither, as in the last row, the install
  // goes ahead.
  const Case cases[] = {
      {true, false, false, 0, ""},
      {true, false, false, 1, w32_serve},
      {true, false, false, 2, w32_discipline},
      {true, false, true, 2, ""},
      {false, false, false, 2, ""},
      {false, true, true, 0, dc},
      {true, true, false, 0, dc},
      {false, true, false, 2, ""},
  };
  for (const auto& c : cases) {
    w32time_ = c.w32time;
    domain_controller_ = c.dc;
    // Without this, services registered by an earlier row would make the check for an empty
    // service list fail in the rows that are refused.
    system_.services.clear();
    system_.calls.clear();
    out_.str("");
    const fs::path config = c.config == 0 ? serve_only(1123) : c.config == 1 ? serve_only(123)
                                                                             : discipline();
    Install i = install(config);
    i.replace_w32time = c.replace;
    // The rows are about the checks made before registration, so the start and its waiting time
    // are left out.
    i.no_start = true;
    host_.facts = facts();
    auto r = run(i);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().one_line();
    } else {
      ASSERT_FALSE(r.has_value());
      // Compares the beginning only, since the table holds just the first sentence of the domain
      // controller message.
      EXPECT_TRUE(r.error().one_line().starts_with(c.refusal)) << r.error().one_line();
      EXPECT_TRUE(system_.services.empty());  // refused before anything was registered
    }
  }
}

TEST_F(ServiceCommandTest, ReplaceW32TimeStopsAndDisablesIt) {
  w32time_ = true;
  host_.facts = facts();
  // Stopping a service that isn't running exits with an error code. The goal is already met in
  // that case, so the install has to carry on and disable it.
  system_.programs["sc.exe stop W32Time"] = ProcessOutput{1062, "not started", ""};
  Install i = install(discipline());
  i.replace_w32time = true;
  ASSERT_TRUE(run(i).has_value());
  EXPECT_NE(out_.str().find("Stopping and disabling Windows Time (W32Time)\u2026\n"),
            std::string::npos);
  const auto runs = system_.calls_starting("run sc.exe");
  // The first of the three is the updater's access rule, so Windows Time is left alone until both
  // services are registered.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1], "run sc.exe stop W32Time");
  EXPECT_EQ(runs[2], "run sc.exe config W32Time start= disabled");

  // Disabling, unlike stopping, must succeed: otherwise Windows Time could return at the next boot
  // and take the port again. The second run therefore fails here.
  system_.programs["sc.exe config W32Time start= disabled"] =
      ProcessOutput{5, "[SC] OpenService FAILED 5:\r\n\r\nAccess is denied.\r\n", ""};
  auto r = run(i);
  ASSERT_FALSE(r.has_value());
  // Links run from the outermost message to the root cause. The line break at the end of the
  // program's output is trimmed, while those inside it are kept.
  EXPECT_EQ(r.error().links(),
            (std::vector<std::string>{
                "the install stopped after registering both services; the time service was not "
                "started",
                "sc.exe config W32Time start= disabled failed: [SC] OpenService FAILED 5:\r\n\r\n"
                "Access is denied."}));
}

// Checks that problems come out in configuration order (certificate, key, then sources), with one
// problem for each unusable file.
TEST_F(ServiceCommandTest, UnusableFilesAreListedInOrder) {
  const auto key = root_ / "missing-key.pem";
  const auto ca = root_ / "ca.pem";
  // The file really exists, so on POSIX the share problem can't be hidden by a "does not exist"
  // one.
  std::ofstream(ca) << "x";
#ifdef _WIN32
  // A share that can't be reached is missing first of all.
  const std::string share_ca = "\\\\server\\share\\ca.pem";
  const std::string share_problem = " does not exist";
#else
  // Two leading separators name a network share on Windows; on POSIX "//" still reaches the
  // local file, so the share check itself is seen.
  const std::string share_ca = "/" + ca.string();
  const std::string share_problem = " is on a network share the service can't read";
#endif
  auto config = velk_config::Config{};
  config.nts.emplace();
  // A relative path is reported as relative only. Whether it exists would depend on the current
  // folder, which is different for a service.
  config.nts->cert = "certs/nts-cert.pem";
  config.nts->key = key;
  velk_config::SourceConfig source;
  source.address = "time.example.net";
  source.ca = share_ca;
  config.source.push_back(source);
  // A source without a ca file must add nothing to the list.
  velk_config::SourceConfig plain;
  plain.address = "other.example.net";
  config.source.push_back(plain);
  EXPECT_EQ(service_path_problems(config),
            (std::vector<std::string>{
                "[nts] cert \"certs/nts-cert.pem\" is a relative path; use an absolute one",
                "[nts] key \"" + key.string() + "\" does not exist",
                "source time.example.net ca \"" + share_ca + "\"" + share_problem}));
}

// Two leading separators of either kind make a share, unless "?" or "." follows them as a device
// prefix. A device path is a share only when its next component is exactly UNC in any letter case,
// so "UNC" and "unc" match, while "UNCLE" and a drive such as "C:" don't.
TEST(ServicePaths, OnlyUncPathsAreNetworkShares) {
  const std::pair<const char*, bool> cases[] = {
      {R"(\\server\share\ca.pem)", true},
      {"//server/share/ca.pem", true},
      {R"(\\?\UNC\server\share\ca.pem)", true},
      {R"(\\?\unc\server\share\ca.pem)", true},
      {R"(\\.\UNC\server\share\ca.pem)", true},
      {R"(\\?\C:\ProgramData\RiduZUD\ca.pem)", false},
      {R"(\\.\C:\ProgramData\RiduZUD\ca.pem)", false},
      {"//?/C:/ProgramData/RiduZUD/ca.pem", false},
      {R"(\\?\UNCLE\ca.pem)", false},
      {R"(C:\ProgramData\RiduZUD\ca.pem)", false},
      {R"(\ProgramData\ca.pem)", false},
      {"/etc/ca.pem", false},
  };
  for (const auto& [text, share] : cases) EXPECT_EQ(is_network_path(text), share) << text;
}

// A device prefix also starts with two separators, so a check on those alone would refuse these
// local files. Both files are created because a missing one would be reported as well.
TEST_F(ServiceCommandTest, DevicePathsToLocalFilesAreUsable) {
  const auto cert = root_ / "nts-cert.pem";
  const auto key = root_ / "nts-key.pem";
  std::ofstream(cert) << "x";
  std::ofstream(key) << "x";
#ifdef _WIN32
  const auto device = [](const fs::path& p) { return fs::path(L"\\\\?\\" + p.native()); };
#else
  // "//./tmp/..." reaches /tmp/... here, so the device form of a local file can be checked.
  const auto device = [](const fs::path& p) { return fs::path("//." + p.string()); };
#endif
  velk_config::Config config;
  config.nts.emplace();
  config.nts->cert = device(cert);
  config.nts->key = device(key);
  EXPECT_EQ(service_path_problems(config), std::vector<std::string>{});
}

// The same path check seen through the install command: the problems become a list inside one
// message, followed by advice that names the data folder.
TEST_F(ServiceCommandTest, InstallRefusesUnusableFilesWithTheCombinedMessage) {
  const auto config = write_config(
      "mode = \"serve-only\"\n[server]\nlisten = [\"127.0.0.1:1123\"]\n[local_clock]\nenabled = "
      "true\n[[source]]\ntype = \"server\"\naddress = \"127.0.0.1:4460\"\nnts = true\nca = "
      "\"relative-ca.pem\"\n");
  auto r = run(install(config));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().one_line(),
            "the configuration refers to files the service can't use:\n  - source 127.0.0.1:4460 "
            "ca \"relative-ca.pem\" is a relative path; use an absolute one\nPut them in " +
                layout_.data_dir.string() +
                " (or another local folder) and use absolute paths. Mapped drives such as Z: are "
                "not visible to services.");
}

// Four failures at different stages share one fixture, so each block that plants a fault removes
// it again before the next one runs.
TEST_F(ServiceCommandTest, InstallFailures) {
  {
    auto r = run(install(root_ / "missing.toml"));
    ASSERT_FALSE(r.has_value());
    // The outer message names the file being checked and the reason follows as a cause, so the
    // user can see which path was wrong.
    EXPECT_EQ(r.error().message(), "checking " + (root_ / "missing.toml").string());
    EXPECT_FALSE(r.error().causes().empty());
  }
  {
    // Failing to open the manager is answered with advice to use an elevated shell, because
    // missing rights are the usual reason.
    system_.manager_failure = std::error_code(5, std::system_category());
    auto r = run(install(discipline()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().one_line(),
              "cannot open the Windows service manager (IO error in winapi call); run this from "
              "an Administrator PowerShell");
    system_.manager_failure.reset();
  }
  {
    // Here the program can't be launched at all, which differs from one that runs and exits with
    // an error code. The message says what was being run, since there is no output to quote.
    system_.programs["icacls " + layout_.data_dir.string() + " /grant *S-1-5-19:(OI)(CI)M /T /Q"] =
        std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    auto r = run(install(discipline()));
    ASSERT_FALSE(r.has_value());
    ASSERT_GE(r.error().links().size(), 2u);
    EXPECT_EQ(r.error().links()[1], "running icacls");
    system_.programs.clear();
  }
  {
    // The service stops again right after its start: the message points at the log.
    FakeService falls;
    falls.falls_back = true;
    system_.services["RiduZUD"] = falls;
    auto r = run(install(discipline()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().one_line(),
              "the service was installed but didn't start; see " + layout_.log().string() +
                  ": service is Stopped, expected Running; check the log");
    // Waiting for the start has to give up in bounded time; this is the total for the whole test,
    // including the earlier blocks.
    EXPECT_LE(system_.elapsed(), 21s);
  }
  EXPECT_EQ(system_.open_handles, 0);
}

// Checks the watch that follows the first Running report, for both commands that start a service.
TEST_F(ServiceCommandTest, AServiceThatStopsRightAfterReportingRunningDidNotStart) {
  // The service reports Running before it loads its configuration; one that then fails (its
  // port is taken) stops again a moment later.
  const std::string cause = "service is Stopped, expected Running; check the log";
  struct Case {
    std::optional<std::chrono::milliseconds> dies_after;
    bool started;
  };
  // Stops after 100 ms and 1900 ms fall inside the watch of about 2 s and count as a failed start.
  // One after 5 s comes too late to be noticed, and an empty value means that the service stays
  // up.
  const Case cases[] = {{100ms, false}, {1900ms, false}, {5s, true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    for (const bool by_install : {true, false}) {
      const std::string label = fmt::format("{} {}", by_install ? "install" : "start",
                                            c.dies_after ? c.dies_after->count() : -1);
      system_.services.clear();
      out_.str("");
      FakeService s;
      s.dies_after = c.dies_after;
      // The start command needs a registered service. The install finds the same one and
      // reconfigures it, so both commands face the same behavior.
      system_.services["RiduZUD"] = s;
      const auto before = system_.elapsed();
      auto r = by_install ? run(install(serve_only(1123))) : run(ServiceStart{});
      // Running comes after 600 ms; about 2 s more are watched, no longer.
      EXPECT_GE(system_.elapsed() - before, c.started ? 2600ms : 600ms) << label;
      EXPECT_LE(system_.elapsed() - before, 2900ms) << label;
      if (c.started) {
        EXPECT_TRUE(r.has_value()) << label << ": " << r.error().one_line();
        EXPECT_TRUE(out_.str().ends_with(by_install ? "Service started.\n"
                                                    : "RiduZUD service started.\n"))
            << label;
        continue;
      }
      ASSERT_FALSE(r.has_value()) << label;
      EXPECT_EQ(r.error().one_line(),
                (by_install ? "the service was installed but didn't start; see "
                            : "RiduZUD service stopped right after it started; see ") +
                    layout_.log().string() + ": " + cause)
          << label;
      // Neither command may print its success line before the watch is over.
      EXPECT_EQ(out_.str().find("started."), std::string::npos) << label;
    }
  }
  EXPECT_EQ(system_.open_handles, 0);
}

// Makes one step at a time fail and checks that the error tells what was already done, and that
// the files and services on disk match that claim. Someone who adds or moves an install step has
// to update both the messages and this table.
TEST_F(ServiceCommandTest, AFailedInstallNamesItsStepAndWhatIsLeftBehind) {
  const std::string grant =
      "icacls " + layout_.data_dir.string() + " /grant *S-1-5-19:(OI)(CI)M /T /Q";
  const std::string bad_level = "IO error in winapi call";
  struct Case {
    std::string fails;  // a service call, "icacls", "backup", or "stop" (the existing service)
    std::vector<std::string> links;  // the error's first messages
    // What must be left behind after the failure. For the configuration this means that the
    // installed file has the new text, not merely that a file exists.
    bool program_copied;
    bool config_copied;
    bool updater_registered;
  };
  const std::string before_anything = "the install stopped before changing anything";
  const std::string after_copies =
      "the install stopped after copying the program and the configuration; ";
  // The rows follow the order of the install steps, so what is left behind grows from nothing
  // copied to everything registered in the last row.
  const std::vector<Case> cases = {
      {"stop",
       {before_anything, "stopping the existing RiduZUD service",
        "service is StopPending, expected Stopped; check the log"},
       false, false, false},
      {"backup",
       {"the install stopped after copying the program; the configuration was not copied and "
        "no service was registered",
        "saving " + layout_.config().string() + " as " + layout_.backup().string()},
       true, false, false},
      {"icacls",
       {after_copies + "no service was registered", grant + " failed: denied"},
       true, true, false},
      // Wine's service manager refuses these two settings.
      {"set_delayed_auto_start RiduZUD",
       {after_copies + "the time service is not fully registered and the updater is not "
                       "registered",
        "registering the time service", "turning on delayed automatic start", bad_level},
       true, true, false},
      {"set_failure_actions_on_non_crash RiduZUD",
       {after_copies + "the time service is not fully registered and the updater is not "
                       "registered",
        "registering the time service", "turning on its failure actions for stops with an error",
        bad_level},
       true, true, false},
      {"create RiduZUDUpdater 0x6",
       {"the install stopped after registering the time service; the updater is not fully "
        "registered",
        "registering the updater service", "creating it", bad_level},
       true, true, false},
      {"start RiduZUD",
       {"the service was installed but didn't start; see " + layout_.log().string(),
        "the service is marked for deletion; close the Services window (and any other program "
        "that has the service open) or restart Windows"},
       true, true, true},
  };
  for (const auto& c : cases) {
    // Each case has to start from a clean computer, since files or services left by the previous
    // one would make the checks below pass or fail for the wrong reason. The build folder stays
    // because the program is copied from it.
    system_.services.clear();
    system_.fail_calls.clear();
    system_.programs.clear();
    for (const char* folder : {"pf", "pd"}) {
      fs::remove_all(root_ / folder);
      fs::create_directories(root_ / folder);
    }
    out_.str("");
    if (c.fails == "stop") {
      // Indexing creates the service entry, so this case begins with an existing service that is
      // asked to stop and stays in StopPending.
      system_.services["RiduZUD"].state = ServiceState::Running;
      system_.services["RiduZUD"].stop_hangs = true;
    } else if (c.fails == "backup") {
      // An installed configuration whose backup can't be written (a folder has its name).
      fs::create_directories(layout_.backup() / "x");
      // Creating the backup folder above also created the data folder this file goes into. Its
      // text differs from the new configuration, so an unwanted copy would be noticed.
      std::ofstream(layout_.config()) << "installed before";
    } else if (c.fails == "icacls") {
      // The program runs and exits with a code other than zero, and its output "denied" has to
      // appear in the message.
      system_.programs[grant] = ProcessOutput{5, "denied", ""};
    } else {
      // Code 1072 is the one that must be turned into the marked-for-deletion advice; 87 has no
      // advice of its own and gives the general text.
      system_.fail_calls[c.fails] = c.fails == "start RiduZUD" ? 1072 : 87;
    }
    auto r = run(install(serve_only(1123)));
    ASSERT_FALSE(r.has_value()) << c.fails;
    const auto& links = r.error().links();
    ASSERT_GE(links.size(), c.links.size()) << c.fails << ": " << r.error().one_line();
    // Compares only as many links as the row lists, so further causes below them are allowed.
    EXPECT_EQ(std::vector<std::string>(links.begin(), links.begin() + c.links.size()), c.links)
        << c.fails;
    EXPECT_EQ(fs::exists(layout_.program()), c.program_copied) << c.fails;
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing. In the backup case the file
    // exists but still holds "installed before", so the text comparison makes this false.
    EXPECT_EQ(fs::is_regular_file(layout_.config(), ec) &&
                  read(layout_.config()) == read(root_ / "riduzud.toml"),
              c.config_copied)
        << c.fails;
    EXPECT_EQ(system_.services.contains("RiduZUDUpdater"), c.updater_registered) << c.fails;
    EXPECT_EQ(system_.open_handles, 0) << c.fails;
  }
}

// Virtual machine services lead to a warning, not a refusal: the install succeeds and still prints
// it.
TEST_F(ServiceCommandTest, NoStartLeavesTheServiceStoppedAndPrintsWarnings) {
  vm_services_ = {"VMware Tools (VMTools)"};
  host_.facts = facts();
  Install i = install(discipline());
  i.no_start = true;
  ASSERT_TRUE(run(i).has_value());
  EXPECT_EQ(system_.services.at("RiduZUD").state, ServiceState::Stopped);
  EXPECT_EQ(out_.str().find("Service started."), std::string::npos);
  EXPECT_NE(out_.str().find("Warning: VMware Tools (VMTools) is running. If this virtual machine "
                            "syncs its clock with the host, turn that off (in the VM's "
                            "settings) so it doesn't fight RiduZUD.\n"),
            std::string::npos);
}

// Uninstalling must take away the program folder, including what an update left in it, and keep
// the configuration and the log for a later install.
TEST_F(ServiceCommandTest, UninstallRemovesServicesAndProgramButKeepsData) {
  ASSERT_TRUE(run(install(discipline())).has_value());
  fs::create_directories(windows_join(layout_.program_dir, "previous"));
  std::ofstream(layout_.log()) << "log";
  out_.str("");
  Uninstall u;
  u.restore_w32time = true;
  // Windows Time can't be started in this test. The uninstall still succeeds, because the services
  // are already gone by then.
  system_.programs["sc.exe start W32Time"] = ProcessOutput{1058, "", "disabled"};
  ASSERT_TRUE(run(u).has_value()) << out_.str();
  // The fake keeps a deleted service in its map and marks it, so at() still finds the entry.
  EXPECT_TRUE(system_.services.at("RiduZUD").deleted);
  EXPECT_TRUE(system_.services.at("RiduZUDUpdater").deleted);
  EXPECT_FALSE(fs::exists(layout_.program()));
  EXPECT_FALSE(fs::exists(windows_join(layout_.program_dir, "previous")));
  EXPECT_FALSE(fs::exists(layout_.program_dir));
  EXPECT_EQ(cleaned_, std::vector<fs::path>{layout_.program_dir});
  EXPECT_TRUE(fs::exists(layout_.config()));
  EXPECT_TRUE(fs::exists(layout_.log()));
  EXPECT_EQ(out_.str(), "Removed the RiduZUD service.\nKept " + layout_.data_dir.string() +
                            " (configuration and log).\nRe-enabling Windows Time (W32Time)\u2026\n");
  const auto runs = system_.calls_starting("run sc.exe");
  // The last two are taken because the install earlier in this test also ran sc.exe. The start
  // type has to be changed first, as a disabled service can't be started.
  EXPECT_EQ(std::vector<std::string>(runs.end() - 2, runs.end()),
            (std::vector<std::string>{"run sc.exe config W32Time start= demand",
                                      "run sc.exe start W32Time"}));
  EXPECT_EQ(system_.open_handles, 0);

  // Once gone, a second uninstall names the missing service and deletes nothing.
  auto again = run(Uninstall{});
  // The deleted entries must count as missing, and the message also mentions elevation as a
  // possible reason.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(),
            "RiduZUD service is not installed (or this shell is not elevated)");
  EXPECT_EQ(again.error().causes().front(), "the service is not installed");
}

// Covers two situations at once: the updater was never registered, which must not stop the
// uninstall, and a program file can't be deleted.
TEST_F(ServiceCommandTest, UninstallWithoutUpdaterAndWithAProgramInUse) {
  system_.services["RiduZUD"].state = ServiceState::Running;
  fs::create_directories(layout_.program_dir);
  // A folder where the program would be cannot be deleted as a file: every attempt fails.
  fs::create_directories(layout_.program() / "in-use");
  auto r = run(Uninstall{});
  EXPECT_TRUE(system_.services.at("RiduZUD").deleted);
  // Deletion is retried 20 times, 250 ms apart, so a program that is still shutting down gets
  // about 5 s to release its file.
  EXPECT_EQ(system_.calls_starting("sleep 250").size(), 20u);
  EXPECT_TRUE(fs::exists(layout_.program()));
  // A partial removal is a failure that names what is left, not "Removed".
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "the RiduZUD services were removed, but not every program file could be deleted "
            "(is one still in use?); delete what is left by hand");
  // One cause for each file left, starting with its path, so the user knows what to delete by
  // hand.
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_TRUE(r.error().causes()[0].starts_with(layout_.program().string() + ": "))
      << r.error().causes()[0];
  EXPECT_EQ(out_.str(), "");
}

// An updater at work may be replacing the program, so removal has to wait for it, up to three
// minutes. The cases lie well inside the limit (40 s), just inside it (170 s) and beyond it.
TEST_F(ServiceCommandTest, UninstallWaitsForARunningUpdaterBeforeItDeletesAnything) {
  struct Case {
    std::optional<std::chrono::seconds> finishes_after;  // none: still at work after 3 min
    bool removed;
  };
  const Case cases[] = {{40s, true}, {170s, true}, {std::nullopt, false}};
  for (const auto& c : cases) {
    system_.services.clear();
    out_.str("");
    ASSERT_TRUE(run(install(serve_only(1123))).has_value());
    out_.str("");
    // The updater accepts no stop while it works and stops by itself when done.
    FakeService& updater = system_.services.at("RiduZUDUpdater");
    updater.state = ServiceState::Running;
    // A stop request is refused in this state, so the uninstall can only wait and poll.
    updater.refuses_stop = true;
    if (c.finishes_after) {
      // Schedules the change to Stopped on the clock the commands wait by; without it the updater
      // stays Running past the limit.
      updater.settles_at = velk_platform::mono_now() + *c.finishes_after;
      updater.settles_to = ServiceState::Stopped;
    }
    const auto before = system_.elapsed();
    auto r = run(Uninstall{});
    const std::string label = ::testing::PrintToString(c.removed) + " " + out_.str();
    EXPECT_TRUE(out_.str().starts_with("Waiting for the RiduZUD Updater to finish\u2026\n"))
        << label;
    // All or nothing: if the updater doesn't finish, both services and the program must remain, so
    // the uninstall can simply be run again.
    EXPECT_EQ(system_.services.at("RiduZUDUpdater").deleted, c.removed) << label;
    EXPECT_EQ(system_.services.at("RiduZUD").deleted, c.removed) << label;
    EXPECT_EQ(fs::exists(layout_.program()), !c.removed) << label;
    if (c.removed) {
      EXPECT_TRUE(r.has_value()) << label << r.error().one_line();
      EXPECT_GE(system_.elapsed() - before, *c.finishes_after);
      EXPECT_NE(out_.str().find("Removed the RiduZUD service.\n"), std::string::npos);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().one_line(),
                "the RiduZUD Updater is still running (installing or rolling back an update); "
                "nothing was removed. Run the uninstall again once it has stopped: service is "
                "Running, expected Stopped; check the log");
      EXPECT_GE(system_.elapsed() - before, 180s);
      // The wait ends soon after the limit: at least the full 180 s, with no more than a second on
      // top.
      EXPECT_LE(system_.elapsed() - before, 181s);
    }
    EXPECT_EQ(system_.open_handles, 0);
  }
}

// A service that hangs while stopping still uses its program file, so the uninstall gives up
// before deleting the service.
TEST_F(ServiceCommandTest, UninstallStopsWhenTheServiceDoesNotStop) {
  FakeService s;
  s.state = ServiceState::Running;
  s.stop_hangs = true;
  system_.services["RiduZUD"] = s;
  auto r = run(Uninstall{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().one_line(), "service is StopPending, expected Stopped; check the log");
  EXPECT_FALSE(system_.services.at("RiduZUD").deleted);
}

// Walks one service through its states. Asking for the status without a service is a normal
// answer, not an error.
TEST_F(ServiceCommandTest, StartStopAndStatus) {
  EXPECT_TRUE(run(ServiceStatus{}).has_value());
  const std::string tail = "config: " + layout_.config().string() + "\nlog:    " +
                           layout_.log().string() +
                           "\ndashboard (if enabled): see [dashboard] listen in the config, "
                           "default http://127.0.0.1:8123/\n";
  EXPECT_EQ(out_.str(), "RiduZUD service: not installed\n" + tail);

  system_.services["RiduZUD"].state = ServiceState::Stopped;
  out_.str("");
  ASSERT_TRUE(run(ServiceStop{}).has_value());
  // Stopping a stopped service sends no stop request but still reports success, so the command can
  // be repeated.
  EXPECT_TRUE(system_.calls_starting("stop").empty());
  ASSERT_TRUE(run(ServiceStart{}).has_value());
  ASSERT_TRUE(run(ServiceStatus{}).has_value());
  EXPECT_EQ(out_.str(), "RiduZUD service stopped.\nRiduZUD service started.\nRiduZUD service: "
                        "Running\n" + tail);
  // Starting is different: a second start is an error.
  auto twice = run(ServiceStart{});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "the service is already running");
  out_.str("");
  ASSERT_TRUE(run(ServiceStop{}).has_value());
  EXPECT_EQ(out_.str(), "RiduZUD service stopped.\n");
  EXPECT_EQ(system_.open_handles, 0);
}

// With no service manager at all, running as administrator wouldn't help, so the message must
// leave that advice out. Status fails too here, although it succeeds when only the service is
// missing.
TEST_F(ServiceCommandTest, WithoutAServiceManagerEveryCommandSaysSoWithoutTheElevationAdvice) {
  system_.no_manager = true;
  // The install gets a valid configuration, so it isn't refused for its file before it reaches the
  // service manager.
  const ServiceCommand commands[] = {install(discipline()), Uninstall{}, ServiceStart{},
                                     ServiceStop{}, ServiceStatus{}};
  for (const auto& command : commands) {
    auto r = run(command);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().report(), "Error: Windows services are not available on this system\n");
  }
  EXPECT_EQ(out_.str(), "");
}

// Checks how a failed program is quoted: the command line first, then both output streams made
// printable.
TEST(RunCommand, FailureShowsProgramArgumentsAndTrimmedOutput) {
  FakeSystem system;
  system.programs["sc.exe sdset RiduZUDUpdater D:x"] = ProcessOutput{1, "  out \xff\n", "\terr\n"};
  const std::vector<std::string> args = {"sdset", "RiduZUDUpdater", "D:x"};
  auto r = run_command(system, "sc.exe", args);
  ASSERT_FALSE(r.has_value());
  // Each stream is trimmed by itself and the two are joined without a separator, so "out" with its
  // bad byte is followed directly by "err". The byte 0xFF is never valid UTF-8 and becomes U+FFFD.
  // The literal is split because the "e" of "err" would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(r.error().one_line(), "sc.exe sdset RiduZUDUpdater D:x failed: out \xEF\xBF\xBD" "err");
  // A complete multi-byte character passes through unchanged, while a lead byte cut off at the
  // end, here 0xC3, is replaced.
  EXPECT_EQ(trimmed_utf8("\xE2\x80\xA6 ok \xC3"), "\xE2\x80\xA6 ok \xEF\xBF\xBD");
}

}  // namespace
}  // namespace velkd
