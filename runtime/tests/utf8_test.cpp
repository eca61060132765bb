#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "runtime/utf8.hpp"

namespace velk_runtime {
namespace {

TEST(Utf8, FirstInvalidOffset) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> bad;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain ascii", std::nullopt},
      {"\xc3\xa9t\xc3\xa9", std::nullopt},          // été
      {"\xf0\x9f\x95\x90 clock", std::nullopt},      // U+1F550
      {"\xf4\x8f\xbf\xbf", std::nullopt},            // U+10FFFF, the last scalar value
      {"ab\xc0\xaf", 2},                             // overlong '/'
      {"a\xe0\x80\xaf", 1},                          // overlong in three bytes
      {"\xed\xa0\x80", 0},                           // a surrogate
      {"\xf4\x90\x80\x80", 0},                       // above U+10FFFF
      {"ok\xe2\x82", 2},                             // cut short at the end
      {"x\x80", 1},                                  // a lone continuation byte
      {"\xc3(", 0},                                  // a lead byte without its continuation
      {"\xf8\x88\x80\x80\x80", 0},                   // five-byte forms do not exist
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_utf8_at(c.text), c.bad) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(valid_utf8(c.text), !c.bad);
  }
}

// A bad sequence is reported with the length of its longest start that could still have been
// well formed, so each bad part becomes one U+FFFD.
TEST(Utf8, DecodeGivesTheCodePointOrTheBadPartsLength) {
  struct Case {
    std::string_view text;
    char32_t cp;
    std::size_t len;
    bool ok;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xe2\x82\xac", U'\u20ac', 3, true},
      {"\xf0\x9f\x95\x90", U'\U0001F550', 4, true},
      {"\xe2\x82", 0, 2, false},      // cut short: both bytes are one bad part
      {"\xe2\x82" "A", 0, 2, false},
      {"\xe0\x80\xaf", 0, 1, false},  // overlong: the second byte is out of range
      {"\xed\xa0\x80", 0, 1, false},  // surrogate
      {"\x80", 0, 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Unit u = decode_utf8_at(c.text, 0);
    EXPECT_EQ(u.ok, c.ok) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(u.len, c.len) << testing::PrintToString(std::string(c.text));
    if (c.ok) {
      EXPECT_EQ(u.cp, c.cp);
    }
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xc2\xa0 time.example\xe3\x80\x80", "time.example"},  // no-break and ideographic space
      {"a b", "a b"},
      {"\xe2\x80\x8b x", "\xe2\x80\x8b x"},  // U+200B is not white space
      {" \xff ", "\xff"},                    // a malformed byte counts as text
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_unicode(in), out) << testing::PrintToString(std::string(in));
  }
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (const char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F550', U'\U0010FFFF'}) {
    append_utf8(out, cp);
  }
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x95\x90\xf4\x8f\xbf\xbf");
  EXPECT_TRUE(valid_utf8(out));
}

}  // namespace
}  // namespace velk_runtime
