#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "platform/tests/unreadable_files.hpp"

namespace velk_config {
namespace {

// Satisfies the default mode, which needs a source. The newline at the end lets a section header
// follow directly.
constexpr std::string_view kSource = "[[source]]\ntype = \"server\"\naddress = \"time.example\"\n";

// rest lands inside the source table, so it has to open a section of its own; a bare mode key
// would be read as a field of the source. Cases that set mode therefore spell out their whole
// text.
std::string with_source(std::string_view rest) { return std::string(kSource) + std::string(rest); }

// The message of the check that refuses `text`, or "" when it loads.
std::string check_message(const std::string& text) {
  // from_str also fails on text that does not decode. The kind expectation below keeps such a
  // mistake in a case from passing for a refused value.
  auto r = Config::from_str(text);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::Invalid) << text << "\n" << r.error().display();
  return r.error().invalid_error() ? r.error().invalid_error()->message : r.error().display();
}

TEST(Checks, EachCheckAndItsMessage) {
  // Limits are tried from both sides: time_constant passes at 16 and 100000 and fails at 15.999
  // and 100000.5. step_threshold must be finite and above zero, so inf and -0.0 fail while 5e-324,
  // the smallest positive double, passes; per_second may be zero. With two faulty sources the
  // first in the file is named. The stratum is checked even while the local clock is not enabled.
  const std::pair<std::string, std::string> cases[] = {
      {with_source(""), ""},
      {with_source("[server]\nlisten = []"), "server.listen must not be empty"},
      {with_source("[discipline]\nstep_threshold = 0.0"), "discipline.step_threshold must be > 0"},
      {with_source("[discipline]\nstep_threshold = -0.0"), "discipline.step_threshold must be > 0"},
      {with_source("[discipline]\nstep_threshold = -1.0"), "discipline.step_threshold must be > 0"},
      {with_source("[discipline]\nstep_threshold = nan"), "discipline.step_threshold must be > 0"},
      {with_source("[discipline]\nstep_threshold = inf"), "discipline.step_threshold must be > 0"},
      {with_source("[discipline]\nstep_threshold = -inf"), "discipline.step_threshold must be > 0"},
      {with_source("[discipline]\nstep_threshold = 5e-324"), ""},
      {with_source("[discipline]\ntime_constant = 16"), ""},
      {with_source("[discipline]\ntime_constant = 100000"), ""},
      {with_source("[discipline]\ntime_constant = 15.999"), "discipline.time_constant must be between 16 and 100000 seconds"},
      {with_source("[discipline]\ntime_constant = 100000.5"), "discipline.time_constant must be between 16 and 100000 seconds"},
      {with_source("[discipline]\ntime_constant = nan"), "discipline.time_constant must be between 16 and 100000 seconds"},
      {with_source("[discipline]\ntime_constant = inf"), "discipline.time_constant must be between 16 and 100000 seconds"},
      {with_source("[server.rate_limit]\nper_second = 0.0\nburst = 1"), ""},
      {with_source("[server.rate_limit]\nper_second = -0.0\nburst = 1"), ""},
      {with_source("[server.rate_limit]\nper_second = nan\nburst = 1"), "server.rate_limit: per_second must be >= 0 and burst >= 1"},
      {with_source("[server.rate_limit]\nper_second = inf\nburst = 1"), "server.rate_limit: per_second must be >= 0 and burst >= 1"},
      {with_source("[server.rate_limit]\nper_second = -0.5\nburst = 1"), "server.rate_limit: per_second must be >= 0 and burst >= 1"},
      {with_source("[server.rate_limit]\nper_second = 8\nburst = 0"), "server.rate_limit: per_second must be >= 0 and burst >= 1"},
      {"[[source]]\ntype = \"pool\"\naddress = \"p.example\"\nnts = true\n"
       "[[source]]\ntype = \"server\"\naddress = \"b\"\nca = \"ca.pem\"",
       "source \"p.example\": nts = true requires type = \"server\""},
      {"[[source]]\ntype = \"server\"\naddress = \"a\"\nnts = true\nca = \"ca.pem\"\n"
       "[[source]]\ntype = \"server\"\naddress = \"b:124\"\nca = \"ca.pem\"",
       "source \"b:124\": ca is only used with nts = true"},
      {"[[source]]\ntype = \"server\"\naddress = \"a\"\nnts = true\nca = \"\"", ""},
      {with_source("[updates]\nurl = \"http://\""), ""},
      {with_source("[updates]\nurl = \"https://updates.example/m.json\""), ""},
      {with_source("[updates]\nurl = \"HTTPS://updates.example\""), "updates.url must start with https:// or http://"},
      {with_source("[updates]\nurl = \"ftp://updates.example\""), "updates.url must start with https:// or http://"},
      {with_source("[updates]\nurl = \"\""), "updates.url must start with https:// or http://"},
      {with_source("[nts]\nlisten = []\ncert = \"c\"\nkey = \"k\""), "nts.listen must not be empty"},
      {with_source("[nts]\ncert = \"c\"\nkey = \"k\""), ""},
      {with_source("[local_clock]\nstratum = 0"), "local_clock.stratum must be 1..=15"},
      {with_source("[local_clock]\nstratum = 16"), "local_clock.stratum must be 1..=15"},
      {with_source("[local_clock]\nstratum = 1"), ""},
      {with_source("[local_clock]\nstratum = 15"), ""},
      {"", "mode = \"discipline\" needs at least one [[source]]"},
      {"mode = \"discipline\"\n[local_clock]\nenabled = true", "mode = \"discipline\" needs at least one [[source]]"},
      {"mode = \"serve-only\"", "no time sources: add a [[source]] or enable [local_clock]"},
      {"mode = \"serve-only\"\n[local_clock]\nenabled = true", ""},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(check_message(text), message) << text;
  }
}

TEST(Checks, RunInTheirOrder) {
  // Every check broken at once: each fix in turn reveals the next message.
  std::vector<std::string> broken = {
      "[server]\nlisten = []\n",
      "[discipline]\nstep_threshold = 0\n",
      "time_constant = 1\n",
      "[server.rate_limit]\nper_second = -1\nburst = 0\n",
      "[[source]]\ntype = \"pool\"\naddress = \"p\"\nnts = true\n",
      "[updates]\nurl = \"file:///x\"\n",
      "[nts]\nlisten = []\ncert = \"c\"\nkey = \"k\"\n",
      "[local_clock]\nstratum = 0\n",
  };
  // Matches broken by index. The source is mended by removing it, so after all eight fixes none is
  // left and the ninth message appears.
  const std::vector<std::string> fixed = {
      "[server]\nlisten = [\"0.0.0.0:123\"]\n",
      "[discipline]\nstep_threshold = 1\n",
      "time_constant = 64\n",
      "[server.rate_limit]\nper_second = 1\nburst = 1\n",
      "",
      "[updates]\nurl = \"https://x\"\n",
      "[nts]\ncert = \"c\"\nkey = \"k\"\n",
      "[local_clock]\nstratum = 3\n",
  };
  // The order is that of the checks, not of the text: the rate limit stands second in the text but
  // its message comes fourth.
  const std::vector<std::string> messages = {
      "server.listen must not be empty",
      "discipline.step_threshold must be > 0",
      "discipline.time_constant must be between 16 and 100000 seconds",
      "server.rate_limit: per_second must be >= 0 and burst >= 1",
      "source \"p\": nts = true requires type = \"server\"",
      "updates.url must start with https:// or http://",
      "nts.listen must not be empty",
      "local_clock.stratum must be 1..=15",
      "mode = \"discipline\" needs at least one [[source]]",
  };
  // [server] and [server.rate_limit] must stay apart from [discipline]: join in a fixed layout.
  auto text = [&] {
    std::string out;
    // Fragment 2 is a bare time_constant line, so it must directly follow fragment 1, which opens
    // [discipline]. With fragment 3 between them it would become a key of the rate limit.
    for (std::size_t i : {0u, 3u, 1u, 2u, 4u, 5u, 6u, 7u}) out += broken[i];
    return out;
  };
  // In pass i the entries before i are mended and the rest still broken, so check i must be the
  // first to speak. The ninth pass has nothing to mend, hence the bound on i below.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(check_message(text()), messages[i]) << "step " << i;
    if (i < broken.size()) broken[i] = fixed[i];
  }
}

// Binary mode keeps the bytes as given, line ends included, and trunc replaces a file of the same
// name. The stream closes on return, so the data is written out before the caller opens the path.
std::filesystem::path temp_file(std::string_view name, std::string_view bytes) {
  const auto path = std::filesystem::path(::testing::TempDir()) / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(Load, ReadsAFile) {
  const auto path = temp_file("velk-config-ok.toml", with_source("[dashboard]\nenabled = false\n"));
  auto c = Config::load(path);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_FALSE(c->dashboard.enabled);
  EXPECT_EQ(c->source.at(0).address, "time.example");
}

TEST(Load, ByteOrderMarkLoadsLikeTheFileWithout) {
  // mode has to stand before the source header to be a top-level key.
  const std::string text = "mode = \"serve-only\"\n" + with_source("");
  auto plain = Config::load(temp_file("velk-config-plain.toml", text));
  auto bom = Config::load(temp_file("velk-config-bom.toml", "\xEF\xBB\xBF" + text));
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(bom.has_value());
  EXPECT_EQ(*plain, *bom);
}

TEST(Load, ReadFailuresAreIoErrors) {
  const auto missing = std::filesystem::path(::testing::TempDir()) / "velk-config-missing.toml";
  std::filesystem::remove(missing);
  auto r = Config::load(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("could not read config file: ")) << r.error().display();
  EXPECT_TRUE(r.error().display().ends_with("(os error 2)")) << r.error().display();

  // A folder, a FIFO, a device and a huge sparse file: refused at once, none read. The system's
  // error is shown again as the cause; a refusal of the reader is the whole text, said once.
  const velk_platform::testing::UnreadableFiles unreadable;
  for (const auto& c : unreadable.cases()) {
    r = Config::load(c.path);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io) << c.what;
    EXPECT_EQ(r.error().display(), "could not read config file: " + c.error) << c.what;
    EXPECT_EQ(velk_runtime::make_error(r.error()).wrap("loading x").one_line(),
              "loading x: could not read config file: " + c.error +
                  (c.system_error ? ": " + c.error : ""))
        << c.what;
  }

  // UTF-16 with its byte-order mark, and a stray byte in otherwise plain text.
  const std::string utf16("\xFF\xFEm\0o\0d\0e\0", 10);
  for (const auto& bytes : {utf16, std::string("mode = \"\xC0\xAF\"")}) {
    r = Config::load(temp_file("velk-config-bad.toml", bytes));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
    EXPECT_EQ(r.error().display(), "could not read config file: stream did not contain valid UTF-8");
  }
}

TEST(ConfigError, DisplaySourceAndChain) {
  // This is sound TOML with a value of the wrong type, so the Parse kind covers decoding as well
  // as syntax.
  auto parse = Config::from_str("mode = 1").error();
  EXPECT_EQ(parse.kind(), ConfigError::Kind::Parse);
  const std::string rendering =
      "TOML parse error at line 1, column 8\n  |\n1 | mode = 1\n  |        ^\nwanted string or table";
  EXPECT_EQ(parse.display(), "invalid config: " + rendering);
  EXPECT_EQ(parse.source(), rendering);
  EXPECT_EQ(fmt::format("{}", parse), parse.display());
  // wrap() puts its text in front. The error itself adds two links, its display and then its
  // source, so the rendering appears twice.
  auto chain = velk_runtime::make_error(parse).wrap("loading riduzud.toml");
  EXPECT_EQ(chain.links(),
            (std::vector<std::string>{"loading riduzud.toml", "invalid config: " + rendering, rendering}));

  // Empty text decodes to the defaults and is refused afterwards, for want of a source. A refused
  // value has no underlying error, so its chain is a single link.
  auto invalid = Config::from_str("").error();
  EXPECT_EQ(invalid.display(), "invalid config: mode = \"discipline\" needs at least one [[source]]");
  EXPECT_FALSE(invalid.source().has_value());
  EXPECT_EQ(velk_runtime::make_error(invalid).links().size(), 1u);
  EXPECT_EQ(invalid.debug(), "Invalid(\"mode = \\\"discipline\\\" needs at least one [[source]]\")");

  auto io = ConfigError::invalid_utf8();
  // one_line() joins the links with colons. The display already contains the cause, which then
  // follows as a link of its own, so the text appears twice.
  EXPECT_EQ(velk_runtime::make_error(io).one_line(),
            "could not read config file: stream did not contain valid UTF-8: stream did not "
            "contain valid UTF-8");
  EXPECT_EQ(io.debug(), "Io(\"stream did not contain valid UTF-8\")");
}

TEST(Names, DisplayAndTomlNames) {
  // debug_name() gives the C++ spelling and toml_name() the one used in a config file, which must
  // match the names that decoding accepts.
  EXPECT_EQ(debug_name(ClockMode::Discipline), "Discipline");
  EXPECT_EQ(debug_name(ClockMode::ServeOnly), "ServeOnly");
  EXPECT_EQ(toml_name(ClockMode::ServeOnly), "serve-only");
  EXPECT_EQ(toml_name(StepPolicy::Never), "never");
  EXPECT_EQ(toml_name(SourceType::Pool), "pool");
}

}  // namespace
}  // namespace velk_config
