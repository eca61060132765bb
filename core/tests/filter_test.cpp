#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/filter.hpp"

namespace velk_core {
namespace {

Sample sample(double offset, double delay, std::uint8_t stratum = 2) {
  Sample s;
  s.offset = offset;
  s.delay = delay;
  s.stratum = stratum;
  return s;
}

TEST(ClockFilter, EmptyAndSingle) {
  ClockFilter f;
  EXPECT_FALSE(f.best().has_value());
  EXPECT_EQ(f.jitter(), 0.0);
  f.push(sample(0.5, 0.1));
  ASSERT_TRUE(f.best().has_value());
  EXPECT_EQ(*f.best(), sample(0.5, 0.1));
  EXPECT_EQ(f.jitter(), 0.0);
}

TEST(ClockFilter, LeastDelayWinsAndJitterIsOverNMinusOne) {
  ClockFilter f;
  f.push(sample(0.010, 0.030));
  f.push(sample(0.014, 0.020));
  EXPECT_EQ(f.best()->offset, 0.014);
  EXPECT_NEAR(f.jitter(), 0.004, 1e-15);

  // Three samples: the best in the middle; sqrt((0.01^2 + 0.02^2) / 2).
  ClockFilter g;
  g.push(sample(0.0, 0.05));
  g.push(sample(0.01, 0.01));
  g.push(sample(0.03, 0.09));  // never best, but its offset counts
  EXPECT_EQ(g.best()->offset, 0.01);
  EXPECT_NEAR(g.jitter(), std::sqrt((0.0001 + 0.0004) / 2.0), 1e-15);
}

TEST(ClockFilter, EqualDelaysKeepTheOlderSample) {
  ClockFilter f;
  f.push(sample(1.0, 0.05));
  f.push(sample(2.0, 0.02));
  f.push(sample(3.0, 0.02));
  f.push(sample(4.0, 0.02));
  EXPECT_EQ(f.best()->offset, 2.0);
}

TEST(ClockFilter, DelaysUseTheTotalOrder) {
  // -0 sorts before +0, so a later -0 replaces an earlier +0; NaN never beats a number.
  ClockFilter f;
  f.push(sample(1.0, std::numeric_limits<double>::quiet_NaN()));
  f.push(sample(2.0, 0.0));
  f.push(sample(3.0, -0.0));
  EXPECT_EQ(f.best()->offset, 3.0);
}

TEST(ClockFilter, WindowKeepsTheLastEight) {
  ClockFilter f;
  for (int i = 1; i <= 9; ++i) {
    f.push(sample(i, 1.0 / i));
  }
  ASSERT_EQ(f.size(), 8U);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(f.samples()[i].offset, static_cast<double>(i + 2));
  }
  EXPECT_EQ(f.best()->offset, 9.0);
}

TEST(ClockFilter, ClearEmptiesIt) {
  ClockFilter f;
  f.push(sample(1.0, 0.1));
  f.push(sample(2.0, 0.2));
  f.clear();
  EXPECT_TRUE(f.empty());
  EXPECT_FALSE(f.best().has_value());
  EXPECT_EQ(f.jitter(), 0.0);
  f.push(sample(3.0, 0.3));
  EXPECT_EQ(f.best()->offset, 3.0);
}

// The pick weighs age against delay: an old sample of low delay stands for the source only while
// its delay advantage outweighs what its age may have added.
TEST(ClockFilter, PickWeighsAgeAgainstDelay) {
  constexpr double kGrowth = 1.5e-5;
  struct Case {
    double first_delay;  // of the oldest sample, taken 128 s before the pick
    double growth;
    std::size_t expected;
  };
  // Distances at 128: first_delay / 2 + 128 g, 0.006 + 64 g, 0.00575.
  for (const Case c : {Case{0.010, kGrowth, 2}, Case{0.010, 0.0, 0}, Case{0.004, kGrowth, 0}}) {
    ClockFilter f;
    f.push(sample(0.001, c.first_delay), 0.0);
    f.push(sample(0.002, 0.012), 64.0);
    f.push(sample(0.003, 0.0115), 128.0);
    EXPECT_EQ(f.pick(128.0, c.growth), std::optional<std::size_t>(c.expected)) << c.first_delay;
    // The jitter around the picked sample.
    const double o = f.samples()[c.expected].offset;
    double sum = 0;
    for (const auto& s : f.samples()) sum += (s.offset - o) * (s.offset - o);
    EXPECT_NEAR(f.jitter_around(c.expected), std::sqrt(sum / 2.0), 1e-15);
  }
  // Equal distances keep the older sample.
  ClockFilter same;
  same.push(sample(1.0, 0.02), 5.0);
  same.push(sample(2.0, 0.02), 5.0);
  EXPECT_EQ(same.pick(5.0, kGrowth), std::optional<std::size_t>(0));
  EXPECT_FALSE(ClockFilter{}.pick(0.0, kGrowth).has_value());
}

// Held offsets follow the clock: a slew moves each by the rate times the time since it was last
// corrected (or taken), and a new frequency estimate re-expresses each over its age.
TEST(ClockFilter, SlewAndReframeCorrectEachSampleForItsOwnSpan) {
  ClockFilter f;
  f.push(sample(0.010, 0.01), 100.0);
  f.slew(110.0, 1e-4);  // only the first sample existed: 10 s at 100 ppm
  f.push(sample(0.020, 0.01), 115.0);
  f.slew(120.0, -2e-4);  // 10 s for the first, 5 s for the second
  EXPECT_NEAR(f.samples()[0].offset, 0.010 - 1e-3 + 2e-3, 1e-15);
  EXPECT_NEAR(f.samples()[1].offset, 0.020 + 1e-3, 1e-15);
  f.slew(110.0, 1.0);  // a time already passed changes nothing
  EXPECT_NEAR(f.samples()[1].offset, 0.021, 1e-15);
  f.reframe(1e-5);  // ages 20 s and 5 s at the last correction
  EXPECT_NEAR(f.samples()[0].offset, 0.011 + 2e-4, 1e-15);
  EXPECT_NEAR(f.samples()[1].offset, 0.021 + 5e-5, 1e-15);
  EXPECT_EQ(f.time(1), 115.0);
}

// The fit of one window's offsets against time.
std::optional<Trend> fit_of(const ClockFilter& f) {
  const FitSums sums = f.fit_sums();
  return common_trend(std::span(&sums, 1));
}

TEST(ClockFilter, TrendIsTheLeastSquaresSlope) {
  ClockFilter f;
  EXPECT_FALSE(fit_of(f).has_value());
  // offset = 0.5 + 3e-6 t on a large time scale, with noise that cancels in the fit.
  const double t0 = 1e6;
  const double noise[] = {1e-5, -2e-5, 2e-5, -2e-5, 1e-5};
  for (int i = 0; i < 5; ++i) {
    f.push(sample(0.5 + 3e-6 * 64 * i + noise[i], 0.01), t0 + 64 * i);
    if (i == 1) {
      EXPECT_FALSE(fit_of(f).has_value());  // two samples leave nothing to judge the fit by
    }
  }
  const auto fit = fit_of(f);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->slope, 3e-6, 1e-12);
  EXPECT_EQ(fit->span, 256.0);
  // Residuals 1, -2, 2, -2, 1 (1e-5) about the line: 14e-10 / 3 degrees of freedom / 40960 s^2.
  EXPECT_NEAR(fit->error, std::sqrt(14e-10 / 3.0 / 40960.0), 1e-12);
  EXPECT_EQ(fit->dof, 3u);
  EXPECT_TRUE(fit->clear());

  // A single jump of the offset, or plain scatter, is no clear slope.
  ClockFilter jump, scatter;
  for (int i = 0; i < 8; ++i) {
    jump.push(sample(i < 7 ? 0.0 : -0.002, 0.01), 64.0 * i);
    scatter.push(sample(i % 2 ? 1e-4 : -1e-4, 0.01), 64.0 * i);
  }
  ASSERT_TRUE(fit_of(jump).has_value());
  EXPECT_FALSE(fit_of(jump)->clear());
  EXPECT_FALSE(fit_of(scatter)->clear());
}

// A sample held up on its way errs by up to half of its extra delay and weighs accordingly: one
// reply held 2 ms (its offset 1 ms low) hardly bends the line the others draw, where an
// unweighted fit would be bent by 1.3 ppm.
TEST(ClockFilter, FitWeighsSamplesByTheirExtraDelay) {
  ClockFilter f;
  const double noise[] = {2e-6, -2e-6, -2e-6, 2e-6, 2e-6, -2e-6, -2e-6};
  for (int i = 0; i < 7; ++i) f.push(sample(0.5e-6 * 64 * i + noise[i], 60e-6), 64.0 * i);
  f.push(sample(0.5e-6 * 64 * 7 - 1e-3, 2.06e-3), 64.0 * 7);
  const auto fit = fit_of(f);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->slope, 0.5e-6, 0.02e-6);
  EXPECT_EQ(fit->dof, 6u);
  EXPECT_TRUE(fit->clear());
}

// How far from zero a slope must stand, in standard errors, by the degrees of freedom its error
// was estimated with: a few samples say little about their own scatter.
TEST(ClockFilter, AClearSlopeNeedsMoreStandardErrorsWithFewerSamples) {
  struct Case {
    std::size_t dof;
    double errors;  // how many standard errors the slope is from zero
    bool clear;
  };
  for (const Case c : {Case{1, 200, false}, Case{2, 10, false}, Case{2, 20, true},
                       Case{4, 5, false}, Case{6, 5, true}, Case{30, 3.2, false},
                       Case{30, 3.3, true}, Case{5000, 3.01, true}, Case{5000, 2.99, false}}) {
    EXPECT_EQ((Trend{c.errors * 1e-7, 1e-7, 100.0, c.dof}.clear()), c.clear)
        << c.dof << " " << c.errors;
  }
  EXPECT_FALSE((Trend{1e-6, 1e-7, 100.0, 0}.clear()));  // no error estimate at all
}

// Readings over the samples from `first` on: those of a server before it changed do not count.
TEST(ClockFilter, ReadingsFromAFirstSample) {
  ClockFilter f;
  for (int i = 0; i < 3; ++i) f.push(sample(0.0, 0.001), 10.0 * i);
  for (int i = 3; i < 6; ++i) f.push(sample(0.004, 0.002), 10.0 * i);
  EXPECT_EQ(f.first_from(30.0), 3u);
  EXPECT_EQ(f.first_from(51.0), 6u);
  EXPECT_EQ(f.pick(50.0, 0.0), std::optional<std::size_t>(0));  // the least delay
  EXPECT_EQ(f.pick(50.0, 0.0, 3), std::optional<std::size_t>(3));
  EXPECT_EQ(f.pick(50.0, 0.0, 3, 3), std::nullopt);
  EXPECT_GT(f.jitter_around(5), 1e-3);
  EXPECT_EQ(f.jitter_around(5, 0.0, 3), 0.0);
  EXPECT_EQ(f.jitter_around(2, 0.0, 0, 3), 0.0);
  EXPECT_EQ(f.fit_sums(3).n, 3u);
  EXPECT_EQ(f.fit_sums(3).soo, 0.0);
  EXPECT_EQ(f.fit_sums(6).n, 0u);
}

// Servers with errors of their own share the clock's rate: the common fit takes one slope with a
// level for each window, so two short windows far apart in level give the slope both show, not
// the slope that joining them would give.
TEST(ClockFilter, CommonTrendFitsOneSlopeToWindowsOfTheirOwnLevel) {
  ClockFilter a, b;
  for (int i = 0; i < 4; ++i) {
    a.push(sample(0.001 + 2e-5 * (2.0 * i), 0.01), 2.0 * i);          // 0..6 s
    b.push(sample(0.040 + 2e-5 * (70.0 + 2.0 * i), 0.01), 70.0 + 2.0 * i);  // +39 ms, 70..76 s
  }
  const FitSums both[] = {a.fit_sums(), b.fit_sums()};
  const auto fit = common_trend(both);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NEAR(fit->slope, 2e-5, 1e-12);
  EXPECT_NEAR(fit->error, 0.0, 1e-12);
  EXPECT_EQ(fit->span, 6.0);  // the longest window, not the time between them
  // A window of one sample only fixes its own level; one of two adds no degree of freedom.
  ClockFilter one, two;
  one.push(sample(0.5, 0.01), 100.0);
  two.push(sample(0.1, 0.01), 0.0);
  two.push(sample(0.2, 0.01), 10.0);
  const FitSums too_few[] = {one.fit_sums(), two.fit_sums()};
  EXPECT_FALSE(common_trend(too_few).has_value());
}

// The jitter about a known rate is the scatter about that line, and the offset at a time is the
// sample carried along it.
TEST(ClockFilter, JitterAndOffsetFollowAKnownRate) {
  ClockFilter f;
  for (int i = 0; i < 4; ++i) f.push(sample(-5e-6 * 64.0 * i, 0.01), 64.0 * i);
  EXPECT_GT(f.jitter_around(3), 1e-4);
  EXPECT_NEAR(f.jitter_around(3, -5e-6), 0.0, 1e-15);
  EXPECT_NEAR(f.offset_at(0, 256.0, -5e-6), -5e-6 * 256.0, 1e-15);
}

}  // namespace
}  // namespace velk_core
