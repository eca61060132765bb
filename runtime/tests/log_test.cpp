/*
 * Follows a log event from filter text to written line. The first tests parse filters and ask them
 * for decisions, the next ones format lines from fixed times and fields, and the last ones emit
 * through the macros into a memory sink or a real file. The macros take no subscriber argument:
 * they use the one installed for the whole process. A test that installs one must therefore
 * uninstall it before it ends, or its filter and sink would carry over into the next test.
 */
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/time.hpp"
#include "runtime/log.hpp"

namespace velk_runtime::log {
namespace {

using namespace std::chrono_literals;

// Names the temporary folders of the file tests. UpdaterLogIsFixedAtInfo depends on a new name,
// since it expects exactly one line in its file and does not clear the folder first.
std::string unique_suffix() { return std::to_string(std::random_device{}()); }

TEST(LogFilter, Decisions) {
  struct Case {
    std::string filter;
    std::string target;
    Level level;
    bool enabled;
  };
  // Digits work as levels too: "2" admits Warn but not Info, and "0" rejects even Error, as "off"
  // does. Spaces around names and empty entries between commas are ignored.
  const Case cases[] = {
      {"info", "velkd::sync", Level::Info, true},
      {"info", "velkd::sync", Level::Debug, false},
      {"", "velkd", Level::Error, false},  // no directive matches: dropped
      {"velkd=debug", "velkd", Level::Debug, true},
      {"velkd=debug", "velkd::sync", Level::Debug, true},
      {"velkd=debug", "velk_nts::server", Level::Error, false},
      {"velkd=debug", "velk_nts::server", Level::Error, false},
      {"info,velkd::sync=trace", "velkd::sync", Level::Trace, true},
      {"info,velkd::sync=trace", "velkd::server", Level::Debug, false},
      {"info,velkd::sync=trace", "velkd::server", Level::Info, true},
      // The longest matching target decides, wherever it stands.
      {"velkd::sync=warn,velkd=trace", "velkd::sync", Level::Info, false},
      {"velkd::sync=warn,velkd=trace", "velkd::server", Level::Trace, true},
      {"velkd", "velkd::daemon", Level::Trace, true},  // a target alone admits every level
      {"velkd=off", "velkd", Level::Error, false},
      {"DEBUG", "x", Level::Debug, true},
      {"2", "x", Level::Warn, true},
      {"2", "x", Level::Info, false},
      {"0", "x", Level::Error, false},
      {" info , ,velkd = debug ", "velkd", Level::Debug, true},
      {"velk=debug", "velkd", Level::Debug, true},  // a plain prefix
  };
  for (const auto& c : cases) {
    const auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, InvalidFilters) {
  for (const char* bad : {"velkd=loud", "=debug", "velkd=6", "velkd=", "a[b]", "velkd=debug=x"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
  // The maximum is taken over all directives: debug for one target outweighs the general info, so
  // a check against it alone cannot drop an event that some directive admits.
  EXPECT_EQ(Filter::parse("velkd=debug,info")->max_level(), Level::Debug);
}

// The first argument is the environment's value, the second the option's. A malformed environment
// value is passed over in favour of the option, even when it is not valid UTF-8, but a malformed
// option has nothing to fall back on and is reported as an error.
TEST(LogFilter, EnvironmentBeatsOptionOnlyWhenValid) {
  EXPECT_EQ(choose_filter(std::string("warn"), "debug")->max_level(), Level::Warn);
  EXPECT_EQ(choose_filter(std::string("velkd=loud"), "info")->max_level(), Level::Info);
  EXPECT_EQ(choose_filter(std::string("\xff\xfe"), "info")->max_level(), Level::Info);
  EXPECT_EQ(choose_filter(std::nullopt, "trace")->max_level(), Level::Trace);
  const auto err = choose_filter(std::nullopt, "velkd=loud");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "invalid --log-level");
  ASSERT_EQ(err.error().causes().size(), 1u);
  EXPECT_EQ(choose_filter(std::nullopt, "a b").error().causes().front(),
            "invalid filter directive");
}

TEST(LogLine, Layout) {
  // 2024-05-01T08:00:00.000123Z
  const std::int64_t t = 1714550400LL * 1'000'000'000 + 123'456;
  // The time above is 123456 ns past the second, which prints as .000123: the line carries
  // microseconds, and the remaining 456 ns do not show.
  const Field version = text("version", "0.1.0");
  EXPECT_EQ(format_line(t, Level::Info, "velkd::winservice", "RiduZUD service starting",
                        &version, 1, false),
            "2024-05-01T08:00:00.000123Z  INFO velkd::winservice: RiduZUD service starting "
            "version=\"0.1.0\"\n");
  const Field fields[] = {field("offset", -0.25),
                          field("stratum", 2),
                          field("synced", true),
                          text("path", "C:\\ProgramData\\RiduZUD\\riduzud.toml"),
                          text("odd", "a\"b\n\t\x01\x7f"),
                          display("addr", "[::1]:123"),
                          optional("peer", std::optional<std::string>("a")),
                          optional<int>("none", std::nullopt)};
  // The line break in the message must come out escaped as well, so that one event always stays
  // one line of the log.
  EXPECT_EQ(format_line(t, Level::Error, "velkd", "line\nbreak", fields, std::size(fields), false),
            "2024-05-01T08:00:00.000123Z ERROR velkd: line\\nbreak offset=-0.25 stratum=2 "
            "synced=true path=\"C:\\\\ProgramData\\\\RiduZUD\\\\riduzud.toml\" "
            "odd=\"a\\\"b\\n\\t\\u{1}\\u{7f}\" addr=[::1]:123 peer=Some(\"a\") none=None\n");
  for (Level l : {Level::Trace, Level::Debug, Level::Warn}) {
    // The timestamp takes 27 characters and a space follows, so the level starts at column 28. It
    // is right-aligned to five, which gives " WARN" for Warn.
    const std::string line = format_line(0, l, "t", "m", nullptr, 0, false);
    EXPECT_EQ(line.substr(28, 5), fmt::format("{:>5}", level_name(l)));
  }
  // One nanosecond before the epoch has to round down into 1969; rounding toward zero would print
  // the epoch itself. The next case is the leap day of a century year.
  EXPECT_EQ(format_time(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_time(951782400LL * 1'000'000'000), "2000-02-29T00:00:00.000000Z");
}

TEST(LogLine, ColourCodesOnTheConsole) {
  const Field f = field("n", 1);
  // The padding of the level lies inside its colour codes. Each styled piece ends with its own
  // reset, which leaves the message and the field's value in the console's default style.
  EXPECT_EQ(format_line(0, Level::Warn, "velkd::sync", "msg", &f, 1, true),
            "\x1b[2m1970-01-01T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mvelkd::sync:\x1b[0m msg \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST(LogLine, Floats) {
  // Whole numbers keep a ".0", very small and very large ones switch to an exponent, and the
  // digits are the shortest that read back as the same double, hence the long form of 0.1 + 0.2.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {0.5, "0.5"},          {-0.000123, "-0.000123"}, {1e-7, "1e-7"},
      {1.5e16, "1.5e16"},   {123456.789, "123456.789"}, {0.0, "0.0"},    {100.0, "100.0"},
      {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& [v, s] : cases) EXPECT_EQ(format_float(v), s) << v;
}

// Installs a filter with a memory sink for one test.
struct Capture {
  // Shared with the subscriber, so the test can still read the lines through its own pointer.
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // The parse result is dereferenced unchecked, so `filter` must be valid.
  explicit Capture(std::string_view filter) {
    install(Subscriber{*Filter::parse(filter), sink, false});
  }
  // Runs also when a failed ASSERT leaves the test early.
  ~Capture() { uninstall(); }
};

// Counts how often a field's argument was really evaluated; a test resets it before emitting.
int g_evaluations = 0;
std::string counted(std::string s) {
  ++g_evaluations;
  return s;
}

TEST(LogEmit, DisabledEventsAreNotFormatted) {
  // Fixes the clock at 2024-05-01T08:00:00Z, so whole lines can be compared, timestamp included.
  velk_platform::ManualTimeSource clock(velk_platform::WallTime{1714550400s});
  velk_platform::ScopedTimeSource scope(clock);
  Capture cap("info,velkd::sync=debug");
  g_evaluations = 0;
  // This target falls under the general info level, so the macro must skip its arguments
  // altogether. Of the three calls to counted(), only "b" below may run, which leaves the counter
  // at 1.
  VELK_DEBUG("velkd::server", "request", text("peer", counted("a")));
  EXPECT_EQ(g_evaluations, 0);
  VELK_DEBUG("velkd::sync", "poll", text("peer", counted("b")));
  VELK_INFO("velk_nts::server", "ready");
  VELK_TRACE("velkd::sync", "too verbose", text("x", counted("c")));
  EXPECT_EQ(g_evaluations, 1);
  const auto lines = cap.sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2024-05-01T08:00:00.000000Z DEBUG velkd::sync: poll peer=\"b\"\n");
  EXPECT_EQ(lines[1], "2024-05-01T08:00:00.000000Z  INFO velk_nts::server: ready\n");
}

TEST(LogEmit, SitesFollowANewSubscriber) {
  // Both calls go through this one macro site, so a decision remembered from the info subscriber
  // would wrongly drop the second event. The inner block ends the first capture before the second
  // is installed; otherwise its destructor would remove the newer subscriber.
  auto emit_debug = [] { VELK_DEBUG("velkd", "d"); };
  {
    Capture cap("info");
    emit_debug();
    EXPECT_TRUE(cap.sink->lines().empty());
  }
  Capture cap("debug");
  emit_debug();
  EXPECT_EQ(cap.sink->lines().size(), 1u);
}

TEST(LogFile, CreatesFoldersAndAppends) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velk-log-test-" + unique_suffix()) / "new" / "dir";
  // Two levels up from `dir` is the uniquely named folder itself, so `new` and `dir` are both
  // missing and have to be created by the logger.
  std::filesystem::remove_all(dir.parent_path().parent_path());
  const auto path = dir / "velkd.log";
  // The second round initializes logging again on the existing file; finding both n=0 and n=1
  // afterwards proves that it appends rather than truncates.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(init_logging("info", path).has_value());
    VELK_INFO("velkd", "run", field("n", run));
    VELK_DEBUG("velkd", "hidden");
  }
  uninstall();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  EXPECT_NE(content.find(" INFO velkd: run n=0\n"), std::string::npos) << content;
  EXPECT_NE(content.find(" INFO velkd: run n=1\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("hidden"), std::string::npos);
  EXPECT_EQ(content.find('\x1b'), std::string::npos);
#ifndef _WIN32
  // Retired subscribers keep their log file open until the process ends, and Windows cannot
  // remove a folder holding an open file (under Wine remove_all even spins), so on Windows
  // the folder is left in the temporary folder.
  std::filesystem::remove_all(dir.parent_path().parent_path());
#endif
}

TEST(LogFile, FailuresCarryTheirContext) {
  const auto base = std::filesystem::temp_directory_path() /
                    ("velk-log-fail-" + unique_suffix());
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // next step tries to use it as a folder.
  std::ofstream(base / "file") << "x";
  // A folder that cannot be created because a file stands in its way.
  auto r = init_logging("info", base / "file" / "sub" / "velkd.log");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "creating log directory " + path_text(base / "file" / "sub"));
  // The number differs between systems, so only the text in front of it is checked.
  EXPECT_NE(r.error().causes().at(0).find("(os error "), std::string::npos);
  // A log file path that is a folder.
  r = init_logging("info", base);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "opening log file " + path_text(base));
  // An invalid level fails before any file is touched.
  r = init_logging("velkd=loud", base / "never" / "velkd.log");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid --log-level");
  EXPECT_FALSE(std::filesystem::exists(base / "never"));
  std::filesystem::remove_all(base);
}

// The call takes no level. The second getline must fail, which shows that the debug event was not
// written.
TEST(LogFile, UpdaterLogIsFixedAtInfo) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velk-updater-" + unique_suffix()) / "updater.log";
  ASSERT_TRUE(init_updater_logging(path).has_value());
  VELK_INFO("velkd::update", "installing");
  VELK_DEBUG("velkd::update", "detail");
  uninstall();
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with(" INFO velkd::update: installing")) << line;
  EXPECT_FALSE(std::getline(in, line));
#ifndef _WIN32
  std::filesystem::remove_all(path.parent_path());  // see CreatesFoldersAndAppends
#endif
}

}  // namespace
}  // namespace velk_runtime::log
