/*
 * Checks the status store, which keeps the latest sync result and a bounded history of points, and
 * the system state that corrects served time while a slew runs. Time comes from a manual source,
 * so spacing, timestamps and slew progress are exact and no test sleeps. The store tests feed
 * updates, advance the clock and read back the status, history or JSON. The state test builds both
 * initial states, evaluates a slew at chosen times and passes a state through the lock.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "daemon/state.hpp"
#include "daemon/status.hpp"

namespace velkd {
namespace {

using namespace std::chrono_literals;

// Member order matters: the scope refers to the clock, so the clock must be constructed before it
// and destroyed after it.
struct Fixture {
  velk_platform::ManualTimeSource clock{velk_platform::WallTime{1'700'000'000s}};
  velk_platform::ScopedTimeSource scope{clock};
  StatusStore store{"discipline"};
};

velk_core::SelectionResult selection(double jitter) {
  velk_core::SelectionResult r;
  r.survivors = {0, 2};
  r.falsetickers = {1};
  r.system_peer = 2;
  r.jitter = jitter;
  return r;
}

TEST(StatusStore, HistorySpacingAndCap) {
  Fixture f;
  f.store.update(std::nullopt, 0.1, std::nullopt, false);  // the first always appends
  // At 9.9 s the second update falls just short of the 10 s spacing, so it adds no history point.
  f.clock.advance(9900ms);
  f.store.update(std::nullopt, 0.2, std::nullopt, false);
  EXPECT_EQ(f.store.history(0, 10000).size(), 1u);
  f.clock.advance(100ms);  // 10.0 s after the first
  f.store.update(std::nullopt, 0.3, std::nullopt, false);
  EXPECT_EQ(f.store.history(0, 10000).size(), 2u);
  // 8640 points at 10 s cover 24 hours. With the two earlier points that makes 8642, so the cap
  // drops the oldest two and the front is the loop's i = 0.
  for (int i = 0; i < 8640; ++i) {
    f.clock.advance(10s);
    f.store.update(std::nullopt, i, std::nullopt, true);
  }
  const auto all = f.store.history(0, 10000);
  EXPECT_EQ(all.size(), 8640u);
  EXPECT_EQ(all.front().offset, 0.0);  // the two first points are gone
  // A step backwards appends nothing until the clock has passed the newest point by 10 s.
  f.clock.set_wall(velk_platform::WallTime{1'700'000'000s});
  f.store.update(std::nullopt, 9, std::nullopt, true);
  EXPECT_EQ(f.store.history(0, 10000).back().offset, 8639.0);
}

TEST(StatusStore, ThinningSteps) {
  // Each row is point count, limit, expected size. The sizes fit a whole stride rounded up: 721
  // points with limit 720 take every second one, giving 361. A limit of 0 still yields one point.
  const std::tuple<std::size_t, std::size_t, std::size_t> cases[] = {
      {8640, 720, 720}, {721, 720, 361}, {720, 720, 720}, {5, 0, 1}, {0, 720, 0}};
  for (const auto& [n, m, expected] : cases) {
    std::vector<HistoryPoint> pts(n);
    for (std::size_t i = 0; i < n; ++i) pts[i].t = static_cast<double>(i);
    const auto out = StatusStore::thin_points(pts, m);
    EXPECT_EQ(out.size(), expected) << n << " " << m;
    if (!out.empty()) {
      EXPECT_EQ(out.front().t, 0.0);
    }
  }
}

TEST(StatusStore, UpdateWithoutSelectionKeepsTheJitter) {
  Fixture f;
  const DisciplineStatus starting{"starting", 0, 0};
  f.store.update(selection(0.004), 0.01, starting, true);
  auto s = f.store.status();
  EXPECT_EQ(s.system_peer, std::optional<std::uint64_t>(2));
  EXPECT_EQ(s.falsetickers, std::vector<std::uint64_t>{1});
  f.clock.advance(10s);
  // No selection clears the peer lists but carries the jitter over; no discipline makes the
  // frequency null in the history JSON, unlike the 0.0 of the first point.
  f.store.update(std::nullopt, 0.02, std::nullopt, false);
  s = f.store.status();
  EXPECT_FALSE(s.system_peer.has_value());
  EXPECT_TRUE(s.survivors.empty() && s.falsetickers.empty());
  EXPECT_EQ(s.jitter, 0.004);
  const auto h = f.store.history(0, 720);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[1].jitter, 0.004);
  EXPECT_EQ(h[0].serialize().dump(),
            R"({"t":1700000000.0,"offset":0.01,"jitter":0.004,"frequency_ppm":0.0,"synced":true})");
  EXPECT_EQ(h[1].serialize().dump(),
            R"({"t":1700000010.0,"offset":0.02,"jitter":0.004,"frequency_ppm":null,"synced":false})");
  // The start time lies after both points, so nothing is returned.
  EXPECT_EQ(f.store.history(1'800'000'000.0, 720).size(), 0u);
  // JSON has no NaN, so an unknown drift is written as null.
  EXPECT_EQ((DisciplineStatus{"locked", std::nan(""), 1.5}.serialize().dump()),
            R"({"phase":"locked","drift_ppm":null,"frequency_ppm":1.5})");
}

TEST(SystemState, InitialValuesAndSlewCorrection) {
  velk_platform::ManualTimeSource clock(velk_platform::WallTime{1'700'000'000s});
  velk_platform::ScopedTimeSource scope(clock);
  const auto init = SystemState::initial(false, 10);
  EXPECT_EQ(init.stratum, 16);
  EXPECT_EQ(init.leap, 3);
  EXPECT_EQ(init.reference_id, (velk_core::ReferenceId{'I', 'N', 'I', 'T'}));
  // NTP short format has 16 fraction bits, so 0x00100000 is 16 s; the 65 expected below is
  // 65/65536 s, about 1 ms.
  EXPECT_EQ(velk_core::seconds_to_ntp_short(init.root_dispersion), 0x00100000u);
  EXPECT_EQ(init.reference_time, 0u);
  const auto local = SystemState::initial(true, 10);
  EXPECT_EQ(local.stratum, 10);
  EXPECT_EQ(local.leap, 0);
  EXPECT_EQ(local.reference_id, (velk_core::ReferenceId{'L', 'O', 'C', 'L'}));
  EXPECT_EQ(velk_core::seconds_to_ntp_short(local.root_dispersion), 65u);
  EXPECT_EQ(local.reference_time, velk_core::ntp_now());

  SystemState s = init;
  s.slew_offset = 0.2;
  s.slew_rate = 0.001;
  // After 50 s at 0.001 s/s, 0.05 s of the 0.2 s offset is slewed out, leaving 0.15 s.
  const auto t = velk_core::ntp_add_seconds(s.base_time, 50.0);
  EXPECT_NEAR(velk_core::ntp_diff(s.corrected(t), t), 0.15, 1e-9);
  // Before the base time the slew has not started.
  EXPECT_NEAR(s.correction_at(velk_core::ntp_add_seconds(s.base_time, -5.0)), 0.2, 1e-12);

  SystemStateLock lock(init);
  lock.publish(local);
  EXPECT_EQ(lock.snapshot(), local);
}

}  // namespace
}  // namespace velkd
