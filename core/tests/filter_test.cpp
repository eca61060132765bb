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

}  // namespace
}  // namespace velk_core
