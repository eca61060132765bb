/*
 * Pins down how update checks are recorded, how manifests are read and which versions count as
 * newer. Outcomes are given straight to record, and manifests and versions are literals in the
 * tests. The version tests go through is_newer, so they cover parsing and ranking together.
 */
#include "daemon/updates/check_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/updates/check.hpp"

namespace velkd::update {
namespace {

using updates::Manifest;

// Comparing dumped text fixes the member order as well as the values: to_value sorts by key, while
// serialize has an order of its own.
TEST(UpdateCheckInfo, StartValuesInBothForms) {
  UpdateCheck check(std::string("https://example.invalid/m.json"));
  const UpdateCheckInfo info = check.snapshot();
  EXPECT_EQ(info.to_value().dump(),
            R"({"available":false,"checked_at":null,"configured":true,"current":"0.1.0",)"
            R"("download_url":null,"error":null,"latest":null,"notes":null})");
  EXPECT_EQ(info.serialize().dump(),
            R"({"current":"0.1.0","configured":true,"checked_at":null,"latest":null,)"
            R"("available":false,"download_url":null,"notes":null,"error":null})");
  EXPECT_FALSE(UpdateCheck(std::nullopt).snapshot().configured);
}

// The steps share one object and build on each other, so their order matters.
TEST(UpdateCheck, RecordsOutcomes) {
  UpdateCheck check(std::string("http://127.0.0.1:1/m"));
  // A newer version with a package address of another scheme: available, address dropped.
  auto info = check.record(Manifest{"v0.2.0", "ftp://x/p.riduzud", std::nullopt});
  EXPECT_TRUE(info.available);
  // The version is kept as the manifest wrote it, "v" included.
  EXPECT_EQ(info.latest, "v0.2.0");
  EXPECT_EQ(info.download_url, std::nullopt);
  EXPECT_EQ(info.error, std::nullopt);
  ASSERT_TRUE(info.checked_at);

  info = check.record(Manifest{"0.3.0", "https://x/p.riduzud", "notes"});
  EXPECT_EQ(info.download_url, "https://x/p.riduzud");
  EXPECT_EQ(info.notes, "notes");

  // Failures keep the last successful result and move checked_at on.
  info = check.record(std::expected<Manifest, std::string>(std::unexpected("connecting to x: y")));
  EXPECT_EQ(info.error, "connecting to x: y");
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest, "0.3.0");
  EXPECT_EQ(info.download_url, "https://x/p.riduzud");
  // An empty optional stands for a check that ran out of time.
  info = check.record(std::nullopt);
  EXPECT_EQ(info.error, "update check timed out");
  EXPECT_EQ(info.notes, "notes");

  // The running version is a success without an update. It clears the earlier error, and its
  // missing notes replace the old ones instead of keeping them.
  info = check.record(Manifest{"0.1.0", "https://x/p.riduzud", std::nullopt});
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.error, std::nullopt);
  EXPECT_EQ(info.notes, std::nullopt);
  EXPECT_EQ(check.snapshot(), info);
}

TEST(Manifest, FromJson) {
  // Null notes count as absent, and an unknown member is ignored.
  auto m = Manifest::from_json(R"( {"version":"0.2.0","url":"https://x/p","notes":null,"extra":1} )");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (Manifest{"0.2.0", "https://x/p", std::nullopt}));
  // The array form gives the fields by position, and the notes may be left out.
  m = Manifest::from_json(R"(["0.2.0","u","n"])");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->notes, "n");
  ASSERT_TRUE(Manifest::from_json(R"(["0.2.0","u"])"));

  struct Bad {
    const char* text;
    const char* message;
  };
  // The list type is spelled out because a range-for can't deduce it from nested braces. Each
  // message need only occur within the error. The first text has 19 bytes, so column 20 is its
  // end; in the text with a trailing x, that x is byte 27.
  for (const Bad& c : std::initializer_list<Bad>{
           {R"({"version":"0.2.0"})", "missing field `url` at line 1 column 20"},
           {"{\"version\":\"0.2.0\",\n\"url\":1}", "invalid type: integer `1`, expected a string for `url` at line 2 column 9"},
           {R"({"version":"1","url":"a","url":"b"})", "duplicate field `url`"},
           {R"(["0.2.0"])", "invalid length 1, expected struct Manifest with 3 elements"},
           {R"({"version":"1","url":"a"} x)", "line 1 column 27"},
           {"\xEF\xBB\xBF{\"version\":\"1\",\"url\":\"a\"}", "expected value"},
           {R"({"version":"1","url":"a","notes":5})", "expected a string for `notes`"},
       }) {
    const auto r = Manifest::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(IsNewer, AgainstCurrent) {
  // "0.1.0+build.5" is newer through its metadata alone, and "0.2.0-rc.1" because the minor number
  // decides before the pre-release. The last entry has the largest major number that fits.
  for (const char* v : {"0.1.1", "v0.2.0", "  1.0.0 ", "vv0.1.1", "0.1.0+build.5", "0.2.0-rc.1",
                        "18446744073709551615.0.0"}) {
    EXPECT_TRUE(updates::is_newer(v, "0.1.0")) << v;
  }
  // The first three are readable but not above 0.1.0. The others can't be read, which also gives
  // false; "V0.2.0" is among them because only a small "v" is dropped.
  for (const char* v : {"0.1.0", "0.1.0-rc.1", "0.0.9", "1.0", "01.2.0", "V0.2.0", "0.2.0 x",
                        "18446744073709551616.0.0", "1.0.0-01", "1.0.0+", "1.0.0-a..b", ""}) {
    EXPECT_FALSE(updates::is_newer(v, "0.1.0")) << v;
  }
}

TEST(IsNewer, Precedence) {
  // Each version ranks strictly above the one before it.
  const char* order[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                         "1.0.0+0",          "1.0.0+00",      "1.0.0+1",          "1.0.0+01",
                         "1.0.0+01.a",       "1.0.0+a",       "1.0.0+b",          "1.0.1",
                         "1.1.0",            "2.0.0"};
  // Starts at 1 because each entry is compared with its predecessor. Testing both directions
  // catches a comparison that answers true either way.
  for (std::size_t i = 1; i < std::size(order); ++i) {
    EXPECT_TRUE(updates::is_newer(order[i], order[i - 1])) << order[i] << " > " << order[i - 1];
    EXPECT_FALSE(updates::is_newer(order[i - 1], order[i])) << order[i - 1] << " < " << order[i];
  }
}

}  // namespace
}  // namespace velkd::update
