/*
 * Checks step_target at the ends of its range and to_wide_nul on empty, ASCII and multi-byte text.
 */
#include <limits>

#include <gtest/gtest.h>

#include "platform/clock.hpp"

namespace velk_platform {
namespace {

TEST(StepTarget, RefusesTargetsBefore1601AndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // 100 - 100 gives 0, the lowest target accepted; one less is refused.
  EXPECT_EQ(step_target(100, -100), std::optional<std::int64_t>(0));
  EXPECT_EQ(step_target(100, -101), std::nullopt);
  EXPECT_EQ(step_target(100, 5), std::optional<std::int64_t>(105));
  // The sum would pass the largest value, so it stops there.
  EXPECT_EQ(step_target(kMax - 1, 10), std::optional<std::int64_t>(kMax));
  EXPECT_EQ(step_target(0, std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

TEST(ToWideNul, Utf16WithATerminator) {
  EXPECT_EQ(to_wide_nul(""), std::u16string(1, u'\0'));
  EXPECT_EQ(to_wide_nul("W32Time"), std::u16string(u"W32Time", 8));
  // Sequences of 2, 3 and 4 bytes become 1, 1 and 2 units, and the terminator makes 5.
  EXPECT_EQ(to_wide_nul("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
            std::u16string(u"\u00e9\u20ac\U0001F600", 5));
}

}  // namespace
}  // namespace velk_platform
