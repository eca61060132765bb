/*
 * Checks the clock arithmetic with fixed numbers, then runs the simulated clock against a time
 * source that the test moves by hand. Frequency requests are rounded to whole adjustment units and
 * steps to units of 100 ns, so the expected values are the rounded ones. The last test relies on
 * the environment to select the simulated backend.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "daemon/clock.hpp"

namespace velkd {
namespace {

using namespace std::chrono_literals;

TEST(ClockError, DisplayTexts) {
  EXPECT_EQ(display_text(ClockError::unsupported()),
            "clock adjustment is not supported on this platform yet");
  EXPECT_EQ(display_text(ClockError::permission_denied()),
            "insufficient privileges to adjust the system clock (run as Administrator/root, or use "
            "mode = \"serve-only\")");
  EXPECT_EQ(display_text(ClockError::os("step target before 1601")),
            "OS error: step target before 1601");
  // The text between the two ends comes from the system and may differ, so only the ends are
  // compared.
  const std::string os = display_text(ClockError::os(5));
  EXPECT_TRUE(os.starts_with("OS error: ")) << os;
  EXPECT_TRUE(os.ends_with(" (os error 5)")) << os;
}

// The result is i * (1 + ppm / 1e6), rounded and kept between 1 and the 64-bit maximum. For 100
// ppm, 156250 * 1.0001 = 156265.625 becomes 156266.
TEST(ClockArithmetic, AdjustmentRunsTheClockFasterForPositivePpm) {
  constexpr std::uint64_t i = 156'250;
  const std::pair<double, std::uint64_t> cases[] = {
      {0.0, i},
      {100.0, 156'266},   // 156265.625
      {-100.0, 156'234},  // 156234.375
      {-1e6, 1},          // a quotient of 0 becomes the minimum
      {-2e6, 1},
      {std::nan(""), 1},
      {1e300, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& [ppm, adj] : cases) EXPECT_EQ(adjustment_for(i, ppm), adj) << ppm;
  EXPECT_EQ(adjustment_for(2, 250'000), 3u);  // 2.5 rounds away from zero
  // One unit in 156250 is 6.4 ppm, the finest change this clock can make.
  EXPECT_DOUBLE_EQ(WindowsClock(156'250).resolution(), 6.4);
  // Rounding shows on the way back: 16 units of 6.4 ppm are 102.4, not the 100 asked for above.
  EXPECT_NEAR(ppm_of_adjustment(i, 156'266), 102.4, 1e-12);
  EXPECT_NEAR(ppm_of_adjustment(i, 156'234), -102.4, 1e-12);
}

TEST(ClockArithmetic, StepUnitsRoundHalvesAwayFromZero) {
  // A unit is 100 ns, so 0.00000005 s is half a unit and becomes 1, while 0.00000004 s becomes 0.
  // NaN gives no step, and huge values stop at the limits of the type.
  const std::pair<double, std::int64_t> cases[] = {
      {-0.00000005, -1}, {0.00000004, 0},  {0.00000005, 1}, {1.5, 15'000'000},
      {std::nan(""), 0}, {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [s, u] : cases) EXPECT_EQ(step_units(s), u) << s;
}

TEST(SimulatedClock, DriftFrequencyAndStepsMoveItsTime) {
  const velk_platform::WallTime start{1'700'000'000s};
  velk_platform::ManualTimeSource truth(start);
  SimulatedClock::Settings settings;
  settings.drift_ppm = 50;
  settings.initial_offset = 0.25;
  {
    SimulatedClock clock(settings, truth);
    // The simulated clock is the process's time source while it exists.
    EXPECT_EQ(velk_platform::wall_now(), start + 250ms);
    EXPECT_NEAR(clock.error_seconds(), 0.25, 1e-9);
    truth.advance(1000s);  // 50 ppm fast: 50 ms gained
    EXPECT_NEAR(clock.error_seconds(), 0.30, 1e-9);
    // A correction of -50 ppm (quantized to the 6.4 ppm steps of the adjustment) stops most of
    // the gain.
    ASSERT_TRUE(clock.set_frequency(-50).has_value());
    // -50 / 6.4 is -7.8, rounded to -8 units, which is -51.2 ppm.
    EXPECT_NEAR(clock.applied_ppm(), -51.2, 1e-9);
    truth.advance(1000s);
    // Drift and correction add up to 50 - 51.2 = -1.2 ppm, which loses 1.2 ms in 1000 s.
    EXPECT_NEAR(clock.error_seconds(), 0.30 - 0.0012, 1e-9);
    // Cancels the remaining 0.2988 s. The tolerance afterwards is one 100 ns unit.
    ASSERT_TRUE(clock.step(-0.2988).has_value());
    EXPECT_NEAR(clock.error_seconds(), 0.0, 1e-7);
    ASSERT_TRUE(clock.release().has_value());
    EXPECT_EQ(clock.applied_ppm(), 0);
    EXPECT_EQ(velk_core::ntp_diff(clock.now(), velk_core::ntp_from_wall(truth.wall_now())),
              velk_core::ntp_diff(velk_core::ntp_now(), velk_core::ntp_from_wall(truth.wall_now())));
  }
  // Gone: the real clocks are back.
  EXPECT_GT(velk_platform::wall_now(), velk_platform::WallTime{1'700'000'000s + 3000s});
}

TEST(WindowsClock, TheSimulatedBackendIsChosenByTheEnvironment) {
  // The test harness runs every test with VELKD_CLOCK=simulated.
  auto clock = WindowsClock::create();
  ASSERT_TRUE(clock.has_value()) << display_text(clock.error());
  EXPECT_NE(dynamic_cast<SimulatedClock*>(clock->get()), nullptr);
  EXPECT_TRUE(w32time_running().empty());
}

}  // namespace
}  // namespace velkd
