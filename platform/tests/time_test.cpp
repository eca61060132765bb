/*
 * Checks that a scoped manual source replaces both process-wide clocks and that the real ones
 * return when the scope ends.
 */
#include <gtest/gtest.h>

#include "platform/time.hpp"

namespace velk_platform {
namespace {

using namespace std::chrono_literals;

TEST(TimeSeam, ManualSourceReplacesBothClocksAndRestores) {
  const auto real_before = wall_now();
  {
    ManualTimeSource manual(WallTime{1'000s}, MonoTime{5s});
    ScopedTimeSource scope(manual);
    EXPECT_EQ(wall_now(), WallTime{1'000s});
    EXPECT_EQ(mono_now(), MonoTime{5s});
    manual.advance(1500ms);
    EXPECT_EQ(wall_now(), WallTime{1'001'500ms});
    EXPECT_EQ(mono_now(), MonoTime{6'500ms});
    manual.set_wall(WallTime{-10s});  // a step backwards leaves the monotonic clock alone
    EXPECT_EQ(wall_now(), WallTime{-10s});
    EXPECT_EQ(mono_now(), MonoTime{6'500ms});
  }
  // The manual wall clock was left ten seconds before 1970, so a reading this late shows the real
  // one is back.
  EXPECT_GE(wall_now(), real_before);
}

}  // namespace
}  // namespace velk_platform
