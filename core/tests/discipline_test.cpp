/*
 * Drives the clock discipline with hand-picked times and offsets and checks both the returned
 * correction and the state left behind. Many tests share one opening, an update at 0 s and another
 * at 120 s, which takes the loop from starting through measuring to locked. What follows depends
 * on that history, so the calls cannot be reordered. Expected numbers are worked out from the
 * inputs by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/discipline.hpp"

namespace velk_core {
namespace {

// The known answers below are written for the default tau: 0.0022 / 256 uses it directly and 65536
// is its square, so changing the default breaks them.
Discipline make(StepPolicy policy, double threshold = 0.128, double tau = 256.0) {
  return Discipline(DisciplineSettings{threshold, policy, tau});
}

// Uses EXPECT because a fatal gtest assertion cannot sit in a function that returns a value. After
// a failure the caller goes on with a default Slew, so its later checks may fail too.
Correction::Slew slew_of(const Correction& c) {
  EXPECT_FALSE(c.is_step());
  return c.slew() ? *c.slew() : Correction::Slew{};
}

// Threshold and tau differ from the defaults of `make`, which shows that the settings passed in
// are the ones stored.
TEST(Discipline, NewIsStarting) {
  const Discipline d = make(StepPolicy::Startup, 0.2, 64.0);
  EXPECT_EQ(d.state.kind, DisciplineState::Starting);
  EXPECT_EQ(status_text(d.state), "starting");
  EXPECT_FALSE(d.last_update.has_value());
  EXPECT_EQ(d.frequency, 0.0);
  EXPECT_FALSE(d.stepped);
  EXPECT_FALSE(d.locked);
  EXPECT_EQ(d.max_frequency, 5e-4);
  EXPECT_EQ(d.freq_interval, 120.0);
  EXPECT_EQ(d.step_threshold, 0.2);
  EXPECT_EQ(d.time_constant, 64.0);
}

// The step removes the whole offset, so the measurement is expected to start at 10 s from offset 0
// and not from 0.5.
TEST(Discipline, StartupStepThenMeasuring) {
  Discipline d = make(StepPolicy::Startup);
  const Correction c = d.update(10.0, 0.5);
  EXPECT_EQ(c, (Correction{Correction::Step{0.5, 0.0}}));
  EXPECT_EQ(d.state, (DisciplineState{DisciplineState::Measuring, 10.0, 0.0}));
  EXPECT_EQ(status_text(d.state), "measuring drift");
  EXPECT_TRUE(d.stepped);
  EXPECT_EQ(d.last_update, 10.0);
  // Only one startup step.
  EXPECT_FALSE(d.update(20.0, -0.5).is_step());
}

// The first offset, 0.05, is under the threshold and only opens the measurement. The step at 30 s
// must discard that start and begin again from 30 s and offset 0.
TEST(Discipline, StartupStepsLaterWhileNotSteppedNorLocked) {
  Discipline d = make(StepPolicy::Startup);
  EXPECT_EQ(d.update(0.0, 0.05), (Correction{Correction::Slew{0.0, 0.0}}));
  EXPECT_EQ(d.state, (DisciplineState{DisciplineState::Measuring, 0.0, 0.05}));
  const Correction c = d.update(30.0, 0.3);
  EXPECT_EQ(c, (Correction{Correction::Step{0.3, 0.0}}));
  EXPECT_EQ(d.state, (DisciplineState{DisciplineState::Measuring, 30.0, 0.0}));
}

// Two zero offsets 120 s apart lock the loop without a step. The 10 s error must then be slewed,
// although it is far above the threshold: 10 / 256 is about 0.039, which the rate limit cuts to
// 5e-4.
TEST(Discipline, StartupNeverStepsAfterTheFirstEstimate) {
  Discipline d = make(StepPolicy::Startup);
  d.update(0.0, 0.0);
  d.update(120.0, 0.0);
  ASSERT_TRUE(d.locked);
  ASSERT_FALSE(d.stepped);
  const auto s = slew_of(d.update(130.0, 10.0));
  EXPECT_EQ(s.rate, 5e-4);  // clamped
}

TEST(Discipline, ThresholdIsStrictAndNaNNeverSteps) {
  struct Case {
    StepPolicy policy;
    double offset;
    bool step;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {StepPolicy::Startup, 0.128, false}, {StepPolicy::Startup, -0.128, false},
      {StepPolicy::Startup, -0.129, true}, {StepPolicy::Startup, nan, false},
      {StepPolicy::Always, 0.128, false},  {StepPolicy::Always, 0.2, true},
      {StepPolicy::Always, nan, false},    {StepPolicy::Never, 1000.0, false},
      {StepPolicy::Never, -1000.0, false},
  };
  for (const Case& c : cases) {
    // A fresh object per case makes each offset a first update, so an earlier step cannot affect
    // the result.
    Discipline d = make(c.policy);
    EXPECT_EQ(d.update(0.0, c.offset).is_step(), c.step) << c.offset;
  }
}

TEST(Discipline, NeverPolicyDoesNotStepEvenWhenLocked) {
  Discipline d = make(StepPolicy::Never);
  // The times cover the first update, the measuring phase and the locked loop. The constant offset
  // measures as zero drift, so the loop still locks at 120 s.
  for (double t : {0.0, 60.0, 120.0, 180.0, 240.0}) {
    EXPECT_FALSE(d.update(t, 5.0).is_step()) << t;
  }
  EXPECT_TRUE(d.locked);
  EXPECT_FALSE(d.stepped);
}

TEST(Discipline, MeasuringThenLockedKnownAnswers) {
  Discipline d = make(StepPolicy::Startup);
  d.update(0.0, 0.001);  // Starting -> Measuring, t0 = 0, offset0 = 0.001
  EXPECT_EQ(d.update(60.0, 0.0015), (Correction{Correction::Slew{0.0, 0.0}}));
  EXPECT_EQ(d.state.kind, DisciplineState::Measuring);
  EXPECT_EQ(d.last_update, 60.0);

  // 120 s after t0: 0.0012 / 120 = 1e-5, locks, then one loop step that removes the offset
  // built up meanwhile as phase only: that offset is what the measured frequency error made, so
  // integrating it as well would count the error twice.
  const auto s = slew_of(d.update(120.0, 0.0022));
  EXPECT_EQ(d.state.kind, DisciplineState::Locked);
  EXPECT_EQ(status_text(d.state), "locked");
  EXPECT_TRUE(d.locked);
  EXPECT_DOUBLE_EQ(d.frequency, 1e-5);
  EXPECT_DOUBLE_EQ(s.rate, 1e-5 + 0.0022 / 256.0);
  EXPECT_DOUBLE_EQ(s.phase, 8.59375e-6);
  EXPECT_EQ(d.last_update, 120.0);
}

// The interval is 64 s, so the frequency gains 0.25 * 0.001 * 64 / 65536 = 2.44140625e-7. The
// phase part is 0.001 / 256 = 3.90625e-6, and the rate is the sum of both.
TEST(Discipline, LockedLoopStepKnownAnswer) {
  Discipline d = make(StepPolicy::Startup);
  d.update(0.0, 0.0);
  d.update(120.0, 0.0);  // locked with frequency 0
  ASSERT_EQ(d.frequency, 0.0);
  const auto s = slew_of(d.update(184.0, 0.001));  // 64 s after the previous update
  EXPECT_DOUBLE_EQ(d.frequency, 2.44140625e-7);
  EXPECT_DOUBLE_EQ(s.rate, 4.150390625e-6);
  EXPECT_DOUBLE_EQ(s.phase, 3.90625e-6);
}

TEST(Discipline, LoopIntervalIsCappedAndNeverNegative) {
  struct Case {
    double later;
    double expected_frequency;
  };
  const Case cases[] = {
      {120.0 + 10'000.0, 0.25 * 0.001 * 1024.0 / 65536.0},  // mu capped at 4 tau
      {100.0, 0.0},                                         // earlier than before: mu = 0
  };
  for (const Case& c : cases) {
    Discipline d = make(StepPolicy::Never);
    d.update(0.0, 0.0);
    d.update(120.0, 0.0);
    d.update(c.later, 0.001);
    EXPECT_DOUBLE_EQ(d.frequency, c.expected_frequency) << c.later;
  }
}

TEST(Discipline, FrequencyAndRateAreClamped) {
  Discipline d = make(StepPolicy::Never);
  d.update(0.0, 0.0);
  // The measured 1/120 is about 0.0083, far over the limit of 5e-4. The frequency alone then fills
  // the allowed rate, which is why the phase part is expected to be 0.
  const auto s = slew_of(d.update(120.0, 1.0));  // 1/120 s/s measured
  EXPECT_EQ(d.frequency, 5e-4);
  EXPECT_EQ(s.rate, 5e-4);
  EXPECT_EQ(s.phase, 0.0);
  const auto n = slew_of(d.update(240.0, -50.0));
  EXPECT_EQ(n.rate, -5e-4);
  EXPECT_GE(d.frequency, -5e-4);
}

TEST(Discipline, AlwaysPolicyStepsAgainAndRestartsTheMeasurement) {
  Discipline d = make(StepPolicy::Always);
  d.update(0.0, 0.0);
  d.update(120.0, 0.012);  // 1e-4 measured, then a loop step that adds phase only
  ASSERT_TRUE(d.locked);
  EXPECT_DOUBLE_EQ(d.frequency, 1e-4);
  // Saved before the step, because the step must carry this frequency and the next measurement
  // must build on it.
  const double estimate = d.frequency;
  const Correction c = d.update(200.0, 0.5);
  EXPECT_EQ(c, (Correction{Correction::Step{0.5, estimate}}));
  EXPECT_EQ(d.state, (DisciplineState{DisciplineState::Measuring, 200.0, 0.0}));
  // The new measurement adds to the estimate kept so far.
  d.update(320.0, 0.0024);
  // The step restarted the measurement at 200 s with offset 0, so 0.0024 / 120 = 2e-5 is added to
  // 1e-4, giving 1.2e-4.
  const double expected = estimate + 0.0024 / 120.0;
  EXPECT_DOUBLE_EQ(d.frequency, expected);
  EXPECT_EQ(d.state.kind, DisciplineState::Locked);
}

}  // namespace
}  // namespace velk_core
