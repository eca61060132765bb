#include <gtest/gtest.h>

#include "ctl/tests/harness.hpp"
#include "platform/tests/unreadable_files.hpp"
#include "runtime/error.hpp"

namespace velkctl::testing {
namespace {

// Sets nothing but the sources, so the rest of the summary comes from defaults. Some failure cases
// append one faulty table to it, which leaves that table as the sole reason for the refusal.
constexpr const char* kTwoSources =
    "[[source]]\ntype = \"server\"\naddress = \"a.example\"\n"
    "[[source]]\ntype = \"pool\"\naddress = \"pool.example\"\n";

TEST(CtlCheckConfig, SummaryLines) {
  struct Case {
    std::string text;
    std::string line;  // after "{path}: "
  };
  // The second case moves every field of the summary away from the first: another mode, one
  // source, two listen addresses, and a cert with its key to switch the NTS server on.
  const Case cases[] = {
      {kTwoSources, "OK (mode Discipline, 2 source(s), 1 listen address(es), NTS server off)"},
      {std::string("mode = \"serve-only\"\n[server]\nlisten = [\"127.0.0.1:123\", \"[::1]:123\"]\n"
                   "[nts]\ncert = \"c.pem\"\nkey = \"k.pem\"\n[[source]]\ntype = \"server\"\naddress = \"a\"\n"),
       "OK (mode ServeOnly, 1 source(s), 2 listen address(es), NTS server on)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "x.toml", c.text);
    const Outcome r = run_velkctl({"check-config", "x.toml"}, dir.path());
    EXPECT_EQ(r.status, 0) << c.text << r.err;
    EXPECT_EQ(r.out, "x.toml: " + c.line + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CtlCheckConfig, DefaultPathIsInTheCurrentFolder) {
  TempDir dir;
  write_file(dir / "riduzud.toml", kTwoSources);
  const Outcome r = run_velkctl({"check-config"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "riduzud.toml: OK (mode Discipline, 2 source(s), 1 listen address(es), NTS server off)\n");
}

TEST(CtlCheckConfig, PathPrintedAsTyped) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  write_file(dir / "sub" / "c.toml", kTwoSources);
  // The leading "./" and the doubled slash would be lost if the path were normalised before
  // printing.
  const Outcome r = run_velkctl({"check-config", "./sub//c.toml"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("./sub//c.toml: OK (", 0), 0u) << r.out;
}

// Failures print only the error report.
TEST(CtlCheckConfig, Messages) {
  struct Case {
    std::string text;  // empty: the file is missing
    std::string report_starts;
  };
  const Case cases[] = {
      {"", "Error: could not read config file: No such file or directory (os error 2)\n\nCaused by:\n"},
      {std::string(kTwoSources) + "[updates]\nurl = \"ftp://x\"\n",
       "Error: invalid config: updates.url must start with https:// or http://\n"},
      {std::string(kTwoSources) + "[server]\nlisten = []\n",
       "Error: invalid config: server.listen must not be empty\n"},
      {"mode = \"sometimes\"\n", "Error: invalid config: "},
      {"[[source]\n", "Error: invalid config: TOML parse error at line 1"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.text.empty()) write_file(dir / "c.toml", c.text);
    const Outcome r = run_velkctl({"check-config", "c.toml"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_EQ(r.err.rfind(c.report_starts, 0), 0u) << c.text << "\n" << r.err;
  }
  // A folder, a FIFO, a device or a huge file: refused at once with status 1, never read.
  const velk_platform::testing::UnreadableFiles unreadable;
  for (const auto& c : unreadable.cases()) {
    const Outcome r = run_velkctl({"check-config", velk_runtime::path_text(c.path)});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "Error: could not read config file: " + c.error + "\n" +
                         (c.system_error ? "\nCaused by:\n    " + c.error + "\n" : ""))
        << c.what;
  }
  // A failed check has no cause: exactly one line.
  TempDir dir;
  write_file(dir / "c.toml", std::string(kTwoSources) + "[updates]\nurl = \"ftp://x\"\n");
  EXPECT_EQ(run_velkctl({"check-config", "c.toml"}, dir.path()).err,
            "Error: invalid config: updates.url must start with https:// or http://\n");
}

}  // namespace
}  // namespace velkctl::testing
