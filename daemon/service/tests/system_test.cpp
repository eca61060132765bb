/*
 * Tests the real service layer, from pure helpers to calls into the operating system. The first
 * group covers command-line quoting, state names and error texts with fixed inputs; the next works
 * on temporary files and on the test process itself. The last tests are split by platform: Windows
 * exercises cmd.exe and the real service manager, while POSIX expects service calls to fail and
 * runs programs through sh.
 */
#include "daemon/service/system.hpp"

#include <chrono>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/os.hpp"

namespace velkd {
namespace {

TEST(ServiceSystem, CommandLineQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  // Blanks, quotes and empty arguments force quoting. In the last case the one backslash ending
  // `C:\my dir\` is doubled before the closing quote, and the two before the inner quote become
  // four plus one that escapes the quote. `x\y` stays bare.
  const Case cases[] = {
      {{"service-run", "--config", "C:\\ProgramData\\RiduZUD\\riduzud.toml"},
       R"("C:\Program Files\RiduZUD\velkd.exe" service-run --config C:\ProgramData\RiduZUD\riduzud.toml)"},
      {{"a b", "tab\there", "line\nfeed", "v\vt"},
       "\"C:\\Program Files\\RiduZUD\\velkd.exe\" \"a b\" \"tab\there\" \"line\nfeed\" \"v\vt\""},
      {{""}, R"("C:\Program Files\RiduZUD\velkd.exe" "")"},
      {{R"(say "hi")"}, R"("C:\Program Files\RiduZUD\velkd.exe" "say \"hi\"")"},
      // Backslashes stay literal except before a quote and before the closing quote.
      {{R"(C:\my dir\)", R"(a\\"b)", R"(x\y)"},
       R"("C:\Program Files\RiduZUD\velkd.exe" "C:\my dir\\" "a\\\\\"b" x\y)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_line("C:\\Program Files\\RiduZUD\\velkd.exe", c.args), c.line);
  }
  // The program name follows the same rule as the arguments: without a blank it is not quoted.
  EXPECT_EQ(command_line("sc.exe", std::vector<std::string>{"stop", "W32Time"}),
            "sc.exe stop W32Time");
}

TEST(ServiceSystem, StateNames) {
  const char* names[] = {"Stopped", "StartPending", "StopPending", "Running",
                         "ContinuePending", "PausePending", "Paused"};
  // States are numbered from 1 and the array from 0, hence `n - 1`.
  for (std::uint32_t n = 1; n <= 7; ++n) {
    EXPECT_EQ(service_state_name(static_cast<ServiceState>(n)), names[n - 1]);
  }
  // A number outside the known range must still give a readable text, not an out-of-range lookup.
  EXPECT_EQ(service_state_name(static_cast<ServiceState>(9)), "Unknown(9)");
}

TEST(ServiceSystem, WinapiErrorShowsOneLineAndCarriesTheCause) {
  const auto e = winapi_error(std::error_code(5, std::system_category()));
  EXPECT_EQ(e.message(), "IO error in winapi call");
  ASSERT_EQ(e.causes().size(), 1u);
  // The system's own text differs by platform and language, so just the number is checked.
  EXPECT_NE(e.causes()[0].find("(os error 5)"), std::string::npos);
}

TEST(ServiceSystem, CommonServiceManagerErrorsReadAsWords) {
  // The last entry is a system error without wording of its own, which falls back to the general
  // message.
  const std::pair<int, const char*> cases[] = {
      {1056, "the service is already running"},
      {1060, "the service is not installed"},
      {1062, "the service is not running"},
      {1072, "the service is marked for deletion; close the Services window (and any other "
             "program that has the service open) or restart Windows"},
      {1052, "IO error in winapi call"},
  };
  for (const auto& [code, words] : cases) {
    const auto e = winapi_error(std::error_code(code, std::system_category()));
    EXPECT_EQ(e.message(), words) << code;
    // The friendly wording must not hide the number: the original error stays as the single cause.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find(fmt::format("(os error {})", code)), std::string::npos);
  }
  // The same numbers from another category are not the service manager's.
  EXPECT_EQ(winapi_error(std::error_code(1056, std::generic_category())).message(),
            "IO error in winapi call");
}

TEST(ServiceSystem, CopyOverReplacesAndSameFileTellsFilesApart) {
  // The clock count in the name keeps runs from sharing a folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velkd-copy-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a") << "new";
  // Longer than the replacement on purpose: a copy that did not truncate would leave `new,
  // longer`.
  std::ofstream(dir / "b") << "old, longer";
  EXPECT_FALSE(same_file(dir / "a", dir / "b"));
  // Two spellings of one path must count as the same file, so comparing the path texts would not
  // be enough.
  EXPECT_TRUE(same_file(dir / "a", dir / "." / "a"));
  EXPECT_FALSE(same_file(dir / "a", dir / "missing"));
  // A false result means the copy succeeded, and a true one, as for the missing source below, that
  // it failed.
  EXPECT_FALSE(copy_file_over(dir / "a", dir / "b"));
  std::ifstream in(dir / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // Closed before the folder is removed, because Windows normally refuses to delete an open file.
  in.close();
  EXPECT_TRUE(copy_file_over(dir / "missing", dir / "c"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(ServiceSystem, ProgramPathAndEnvironment) {
  auto exe = real_service_system().current_exe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  // Ties the test to the name of its executable: renaming that program breaks this check and the
  // one on `args[0]`.
  EXPECT_NE(exe->filename().string().find("velkd_service_tests"), std::string::npos);
  const auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("velkd_service_tests"), std::string::npos);
  EXPECT_FALSE(real_service_system().env_path("VELKD_SURELY_UNSET_VARIABLE").has_value());
  EXPECT_TRUE(real_service_system().env_path("PATH").has_value());
}

#ifdef _WIN32
TEST(ServiceSystem, WindowsRunsSystemProgramsWithQuotedArguments) {
  // cmd.exe echoes its command text back, quotes included.
  const std::vector<std::string> args = {"/c", "echo", "a b", "c"};
  auto out = real_service_system().run("cmd.exe", args);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_NE(out->out.find("\"a b\" c"), std::string::npos) << out->out;
  // The blank makes this one quoted argument, which cmd.exe runs as `exit 3`. A non-zero exit is a
  // result with a code, not an error.
  const std::vector<std::string> fail = {"/c", "exit 3"};
  auto failed = real_service_system().run("cmd.exe", fail);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->exit_code, 3);
}

TEST(ServiceSystem, WindowsRunsSystemProgramsFromTheSystemFolderOnly) {
  auto missing = real_service_system().run("surely-no-such-program-velkd", {});
  ASSERT_FALSE(missing.has_value());
  const std::string text = missing.error().one_line();
  // The name was given without an extension, so the message also shows that `.exe` is added.
  EXPECT_TRUE(text.starts_with("surely-no-such-program-velkd.exe is not in the system folder "))
      << text;

  // A copy planted in the program's own folder, which the search path tries first, is not run.
  const auto root = real_service_system().env_path("SystemRoot");
  const auto exe = real_service_system().current_exe();
  ASSERT_TRUE(root.has_value() && exe.has_value());
  const auto planted = exe->parent_path() / "velkdplanted.exe";
  // Overwriting copes with a copy left behind by an interrupted run.
  std::filesystem::copy_file(*root / "system32" / "cmd.exe", planted,
                             std::filesystem::copy_options::overwrite_existing);
  const std::vector<std::string> args = {"/c", "exit 7"};
  auto r = real_service_system().run("velkdplanted", args);
  std::error_code ec;
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the copy
  // in place.
  std::filesystem::remove(planted, ec);
  ASSERT_FALSE(r.has_value()) << "the planted copy ran and ended with " << r->exit_code;
  EXPECT_TRUE(r.error().one_line().starts_with("velkdplanted.exe is not in the system folder "))
      << r.error().one_line();
}

TEST(ServiceSystem, WindowsServiceThatIsNotInstalled) {
  auto manager = real_service_system().open_manager(manager_access::connect);
  // Connecting can fail for reasons outside this test, such as missing rights, so that skips
  // instead of failing.
  if (!manager) GTEST_SKIP() << manager.error().one_line();
  auto service = (*manager)->open("RiduZUDSurelyNotInstalled", service_access::query_status);
  ASSERT_FALSE(service.has_value());
  EXPECT_EQ(service.error().message(), "the service is not installed");
  ASSERT_EQ(service.error().causes().size(), 1u);
  EXPECT_NE(service.error().causes()[0].find("(os error 1060)"), std::string::npos);
}
#endif

#ifndef _WIN32
// Each entry point into Windows services must return an error here instead of crashing or
// blocking, even with an empty handler.
TEST(ServiceSystem, PosixHasNoServiceManager) {
  auto manager = real_service_system().open_manager(manager_access::connect);
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error().one_line(), "Windows services are not available on this system");
  EXPECT_FALSE(real_service_system().register_handler("RiduZUD", {}).has_value());
  EXPECT_FALSE(run_service_dispatcher("RiduZUD", [] {}).has_value());
}

TEST(ServiceSystem, PosixRunsProgramsWithAnArgumentVector) {
  // The argument reaches the program as one word, shell characters and all.
  const std::vector<std::string> args = {"-c", "printf '%s' \"$0\"; echo oops >&2; exit 3",
                                         "a b; $(touch /nonexistent)"};
  auto out = real_service_system().run("sh", args);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 3);
  // printf adds no newline while echo does, which is why one expectation ends in a newline and the
  // other does not. The two streams must arrive separately.
  EXPECT_EQ(out->out, "a b; $(touch /nonexistent)");
  EXPECT_EQ(out->err, "oops\n");

  auto missing = real_service_system().run("surely-no-such-program-velkd", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().one_line(),
            velk_platform::os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
}

#endif

}  // namespace
}  // namespace velkd
