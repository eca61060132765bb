#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/selection.hpp"

namespace velk_core {
namespace {

using Ids = std::vector<std::uint64_t>;

Candidate cand(std::uint64_t id, double offset, double root_distance, double jitter,
               std::uint8_t stratum = 2) {
  return Candidate{id, offset, root_distance, jitter, stratum};
}

// A (0), B (1), C (2): C is a falseticker.
std::vector<Candidate> worked_example() {
  return {cand(0, 0.010, 0.05, 0.002), cand(1, 0.012, 0.04, 0.001), cand(2, 0.5, 0.02, 0.001)};
}

TEST(Selection, WorkedExampleWithFalseticker) {
  const auto r = select_sources(worked_example(), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->survivors, (Ids{0, 1}));
  EXPECT_EQ(r->falsetickers, (Ids{2}));
  EXPECT_EQ(r->system_peer, 1U);
  EXPECT_NEAR(r->offset, 0.0111111111111111, 1e-15);
  EXPECT_NEAR(r->jitter, std::sqrt(0.001 * 0.001 + 0.0013333333333333 * 0.0013333333333333),
              1e-15);
  EXPECT_NEAR(r->jitter, 0.0016667, 1e-7);
}

TEST(Selection, PreviousPeerKeptWhenItsStratumAllows) {
  // A survives with the same stratum as the best-metric B: A stays the system peer.
  auto r = select_sources(worked_example(), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->system_peer, 0U);
  EXPECT_NEAR(r->offset, 0.0111111111111111, 1e-15);
  // phi_sel against A: sqrt(25 * 0.002^2 / 45); jitter = sqrt(0.002^2 + phi_sel^2).
  EXPECT_NEAR(r->jitter, std::sqrt(4e-6 + 4e-6 * 25.0 / 45.0), 1e-15);

  // With a higher stratum than the best-metric survivor, A is replaced.
  auto higher = worked_example();
  higher[0].stratum = 3;
  r = select_sources(higher, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->system_peer, 1U);

  // A previous peer that is no longer a candidate changes nothing.
  r = select_sources(worked_example(), 42);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->system_peer, 1U);

  // A falseticker as the previous peer is not kept.
  r = select_sources(worked_example(), 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->system_peer, 1U);
}

TEST(Selection, StratumWeighsInTheMetric) {
  // A's larger distance is outweighed by B's stratum: 0.05 + 1.5 < 0.04 + 3.
  auto c = worked_example();
  c[0].stratum = 1;
  const auto r = select_sources(c, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->system_peer, 0U);
}

TEST(Selection, NoResult) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
  };
  const Case cases[] = {
      {"no candidates", {}},
      {"root distance at the limit", {cand(0, 0.0, 1.5, 0.001), cand(1, 0.0, 1.5, 0.001)}},
      {"non-finite offset or distance", {cand(0, nan, 0.1, 0.001), cand(1, 0.0, inf, 0.001)}},
      {"NaN distance", {cand(0, 0.0, nan, 0.001)}},
      {"two disjoint intervals", {cand(0, 0.0, 0.1, 0.001), cand(1, 1.0, 0.1, 0.001)}},
      {"no majority of three", {cand(0, 0.0, 0.1, 0.0), cand(1, 1.0, 0.1, 0.0), cand(2, 2.0, 0.1, 0.0)}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(select_sources(c.candidates, std::nullopt).has_value()) << c.name;
  }
}

// Intervals that meet agree, however unequal they are: a near server's narrow interval inside a
// far server's wide one (a LAN server beside an internet one), two near servers whose intervals
// overlap without holding each other's midpoints. Intervals that do not meet still do not.
TEST(Selection, IntervalsThatMeetAgree) {
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::optional<Ids> survivors;  // nullopt: no majority
    Ids falsetickers;
  };
  const Case cases[] = {
      {"near and far, 50 us apart", {cand(0, 0.0, 40e-6, 1e-6), cand(1, 50e-6, 2.1e-3, 1e-6)},
       Ids{0, 1}, {}},
      {"near and far, 1 ms apart", {cand(0, 0.0, 40e-6, 1e-6), cand(1, 1e-3, 2.1e-3, 1e-6)},
       Ids{0, 1}, {}},
      {"two near, 50 us apart", {cand(0, 0.0, 40e-6, 1e-6), cand(1, 50e-6, 40e-6, 1e-6)},
       Ids{0, 1}, {}},
      {"two near and one far",
       {cand(0, 0.0, 40e-6, 1e-6), cand(1, 50e-6, 40e-6, 1e-6), cand(2, 1e-3, 2.1e-3, 1e-6)},
       Ids{0, 1, 2}, {}},
      {"near, far and a falseticker",
       {cand(0, 0.0, 40e-6, 1e-6), cand(1, 1e-3, 2.1e-3, 1e-6), cand(2, 0.04, 40e-6, 1e-6)},
       Ids{0, 1}, Ids{2}},
      {"two near that do not meet", {cand(0, 0.0, 40e-6, 1e-6), cand(1, 100e-6, 40e-6, 1e-6)},
       std::nullopt, {}},
      {"near and far that do not meet", {cand(0, 0.0, 40e-6, 1e-6), cand(1, 3e-3, 2.1e-3, 1e-6)},
       std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const auto r = select_sources(c.candidates, std::nullopt);
    ASSERT_EQ(r.has_value(), c.survivors.has_value()) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->survivors, *c.survivors) << c.name;
    EXPECT_EQ(r->falsetickers, c.falsetickers) << c.name;
    EXPECT_EQ(r->system_peer, 0U) << c.name;  // the near server has the least distance
  }
}

// A survivor that has stopped answering keeps its place in the combination but gives way as the
// system peer to one that answers, its lower stratum and its being the previous peer
// notwithstanding; with no survivor answering the usual choice stands.
TEST(Selection, ASourceThatStoppedAnsweringGivesWayAsSystemPeer) {
  auto candidates = [](bool first_answers, bool others_answer) {
    std::vector<Candidate> c = {cand(0, 0.0, 1e-4, 1e-6, 1), cand(1, 1e-5, 2e-4, 1e-6, 2),
                                cand(2, 2e-5, 1e-4, 1e-6, 2)};
    c[0].answering = first_answers;
    c[1].answering = c[2].answering = others_answer;
    return c;
  };
  struct Case {
    bool first_answers, others_answer;
    std::optional<std::uint64_t> previous;
    std::uint64_t peer;
  };
  for (const Case c : {Case{true, true, std::nullopt, 0}, Case{false, true, std::nullopt, 2},
                       Case{false, true, 0, 2}, Case{false, true, 1, 1},
                       Case{false, false, std::nullopt, 0}, Case{false, false, 1, 0}}) {
    const auto r = select_sources(candidates(c.first_answers, c.others_answer), c.previous);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->system_peer, c.peer) << c.first_answers << c.others_answer << c.previous.value_or(9);
    EXPECT_EQ(r->survivors, (Ids{0, 1, 2}));
  }
}

TEST(Selection, UnusableCandidatesAreInNeitherList) {
  const std::vector<Candidate> c = {cand(0, 0.0, 1.5, 0.001), cand(1, 0.25, 1.4999, 0.003),
                                    cand(2, std::numeric_limits<double>::infinity(), 0.1, 0.0)};
  const auto r = select_sources(c, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->survivors, (Ids{1}));
  EXPECT_TRUE(r->falsetickers.empty());
  EXPECT_EQ(r->system_peer, 1U);
  EXPECT_EQ(r->offset, 0.25);
  EXPECT_EQ(r->jitter, 0.003);  // phi_sel is 0 with one survivor
}

TEST(Selection, EqualEndpointsSortLowerBeforeUpper) {
  // Zero-width intervals at one value: only lower-mid-upper order lets both count.
  const std::vector<Candidate> c = {cand(7, 0.5, 0.0, 0.001), cand(9, 0.5, 0.0, 0.002)};
  const auto r = select_sources(c, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->survivors, (Ids{7, 9}));
  EXPECT_EQ(r->offset, 0.5);
  EXPECT_EQ(r->system_peer, 7U);  // equal metrics: the earlier survivor
}

TEST(Selection, SplitTruechimersCountsTouchingAsOverlap) {
  const std::vector<Candidate> c = {
      cand(0, -1.0, 0.5, 0.0),   // [-1.5, -0.5]: touches low
      cand(1, -1.0, 0.25, 0.0),  // [-1.25, -0.75]: misses
      cand(2, 0.0, 0.1, 0.0),    // inside
      cand(3, 1.0, 0.5, 0.0),    // [0.5, 1.5]: touches high
      cand(4, 1.5, 0.75, 0.0),   // [0.75, 2.25]: misses
  };
  const auto [truechimers, falsetickers] = split_truechimers(c, -0.5, 0.5);
  ASSERT_EQ(truechimers.size(), 3U);
  EXPECT_EQ(truechimers[0].id, 0U);
  EXPECT_EQ(truechimers[1].id, 2U);
  EXPECT_EQ(truechimers[2].id, 3U);
  ASSERT_EQ(falsetickers.size(), 2U);
  EXPECT_EQ(falsetickers[0].id, 1U);
  EXPECT_EQ(falsetickers[1].id, 4U);
}

TEST(Selection, ClusteringDropsOutliersDownToThree) {
  // Two outliers: -0.06 goes first, then 0.05; clustering stops at three survivors.
  const std::vector<Candidate> c = {cand(0, 0.0, 0.1, 0.001), cand(1, 0.05, 0.1, 0.001),
                                    cand(2, 0.001, 0.1, 0.001), cand(3, -0.06, 0.1, 0.001),
                                    cand(4, 0.002, 0.1, 0.001)};
  const auto r = select_sources(c, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->survivors, (Ids{0, 2, 4}));
  EXPECT_TRUE(r->falsetickers.empty());  // clustered-out candidates are in neither list
}

TEST(Selection, ClusteringStopsWhenSpreadIsWithinPeerJitter) {
  // The largest selection jitter (about 0.049) is not above the smallest peer jitter (0.05,
  // the NaN jitter being ignored): nobody is dropped.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Candidate> c = {cand(0, 0.0, 0.1, 0.05), cand(1, 0.001, 0.1, nan),
                                    cand(2, 0.002, 0.1, 0.06), cand(3, 0.05, 0.1, 0.07)};
  const auto r = select_sources(c, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->survivors, (Ids{0, 1, 2, 3}));

  // With every peer jitter small, the outlier goes.
  auto tight = c;
  for (auto& x : tight) x.jitter = 0.001;
  const auto t = select_sources(tight, std::nullopt);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->survivors, (Ids{0, 1, 2}));
}

TEST(Selection, ClusteringTieDropsTheLaterSurvivor) {
  // -0.25 and +0.25 have the same selection jitter; the later one (id 3) goes.
  const std::vector<Candidate> c = {cand(0, -0.25, 1.0, 0.001), cand(1, 0.0, 1.0, 0.001),
                                    cand(2, 0.0, 1.0, 0.001), cand(3, 0.25, 1.0, 0.001)};
  const auto r = select_sources(c, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->survivors, (Ids{0, 1, 2}));
}

TEST(Selection, CombineWeightHasAFloor) {
  // A root distance of 0 (and one below 1e-6) weighs 1e6, not infinitely.
  const std::vector<Candidate> c = {cand(0, 0.0, 0.0, 0.0), cand(1, 2e-8, 5e-7, 0.0),
                                    cand(2, -1e-8, 5e-7, 0.0)};
  const auto r = select_sources(c, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->survivors, (Ids{0, 1, 2}));
  EXPECT_EQ(r->system_peer, 0U);
  EXPECT_NEAR(r->offset, 1e-8 / 3.0, 1e-22);
  EXPECT_TRUE(std::isfinite(r->jitter));
}

}  // namespace
}  // namespace velk_core
