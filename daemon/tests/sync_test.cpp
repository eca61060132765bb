#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/sync.hpp"
#include "daemon/tests/upstream.hpp"
#include "platform/time.hpp"

namespace velkd {
namespace {

using namespace std::chrono_literals;
using velk_config::IpAddr;
using velk_config::SocketAddr;

TEST(SyncReferenceId, Ipv4OctetsAndIpv6Digest) {
  EXPECT_EQ(sync::reference_id(IpAddr::v4(192, 0, 2, 1)), (velk_core::ReferenceId{0xC0, 0, 2, 1}));
  // MD5 of the 16 bytes of ::1 is cf404dc8...
  EXPECT_EQ(sync::reference_id(*IpAddr::parse("::1")),
            (velk_core::ReferenceId{0xcf, 0x40, 0x4d, 0xc8}));
  // ... and of 2001:db8::1 is 39ab9b37...
  EXPECT_EQ(sync::reference_id(*IpAddr::parse("2001:db8::1")),
            (velk_core::ReferenceId{0x39, 0xab, 0x9b, 0x37}));
}

// A clock that records calls and can be told to fail.
class FakeClock final : public SystemClock {
public:
  bool fail_step = false;
  bool fail_frequency = false;
  std::vector<double> steps;
  std::vector<double> frequencies;
  velk_core::NtpTimestamp now() override { return velk_core::ntp_now(); }
  std::expected<void, ClockError> step(double offset) override {
    if (fail_step) return std::unexpected(ClockError::os("refused"));
    steps.push_back(offset);
    return {};
  }
  std::expected<void, ClockError> set_frequency(double ppm) override {
    if (fail_frequency) return std::unexpected(ClockError::os("refused"));
    frequencies.push_back(ppm);
    return {};
  }
  std::expected<void, ClockError> release() override { return {}; }
  double resolution() const override { return 0.1; }
  std::int8_t precision() const override { return -20; }
};

// The loop over hand-fed sources in simulated time.
struct LoopFixture {
  velk_platform::ManualTimeSource time{velk_platform::WallTime{std::chrono::seconds(1'700'000'000)}};
  std::optional<velk_platform::ScopedTimeSource> scoped;
  std::vector<SharedSource> sources;
  std::shared_ptr<SystemStateLock> system =
      std::make_shared<SystemStateLock>(SystemState::initial(false, 10));
  std::shared_ptr<StatusStore> status;

  explicit LoopFixture(std::size_t n, bool install_time = true) {
    if (install_time) scoped.emplace(time);
    status = std::make_shared<StatusStore>("discipline");
    for (std::size_t i = 0; i < n; ++i) {
      sources.push_back(std::make_shared<SourceState>(
          fmt::format("s{}", i), SocketAddr(IpAddr::v4(192, 0, 2, static_cast<std::uint8_t>(i + 1)), 123)));
    }
  }
  // Puts one fresh sample into source i, as its poller would.
  void feed(std::size_t i, double offset, double delay = 0.001, double root = 0.0005) {
    sources[i]->with_status([&](SourceStatus& s) {
      s.last_sample_at = velk_platform::mono_now();
      s.filter.push(velk_core::Sample{offset, delay, root, root, {}, 1, 0},
                    filter_time(*s.last_sample_at));
      s.reach = static_cast<std::uint8_t>((s.reach << 1) | 1);
    });
  }
  std::optional<DisciplinePair> pair(std::shared_ptr<SystemClock> clock,
                                     velk_core::DisciplineSettings settings = {}) {
    return DisciplinePair{velk_core::Discipline(settings), std::move(clock)};
  }
};

TEST(SyncLoop, FirstPassWaitsForReadinessUntilTheDeadline) {
  LoopFixture f(2);
  sync::SyncLoop loop(f.sources, f.system, std::nullopt, f.status, {});
  f.feed(0, 0.02);
  loop.pass();
  EXPECT_TRUE(loop.waiting_for_readiness());
  EXPECT_FALSE(f.system->snapshot().synchronized);
  EXPECT_EQ(loop.sleep(), velk_runtime::Duration(1s));
  f.time.advance(10s);
  loop.pass();
  EXPECT_FALSE(loop.waiting_for_readiness());
  EXPECT_EQ(loop.sleep(), velk_runtime::Duration(16s));
  // One source answered: it alone is a majority of the usable candidates.
  const SystemState s = f.system->snapshot();
  EXPECT_TRUE(s.synchronized);
  EXPECT_EQ(s.stratum, 2);
  EXPECT_EQ(s.reference_id, (velk_core::ReferenceId{192, 0, 2, 1}));
  EXPECT_DOUBLE_EQ(s.slew_offset, 0.02);
  EXPECT_EQ(s.slew_rate, 0);  // serve-only: the server adds the whole offset
}

TEST(SyncLoop, FalsetickerIsOutvotedAndLossOfMajorityIsLoggedOnce) {
  testing::LogCapture logs("velkd::sync=debug");
  LoopFixture f(3);
  sync::SyncLoop loop(f.sources, f.system, std::nullopt, f.status, {true, 7});
  f.feed(0, 0.100);
  f.feed(1, 0.1005);
  f.feed(2, 3.0);
  loop.pass();
  ASSERT_TRUE(loop.in_sync());
  EXPECT_NEAR(f.system->snapshot().slew_offset, 0.100, 0.001);
  EXPECT_EQ(f.status->status().falsetickers, std::vector<std::uint64_t>{2});
  EXPECT_EQ(logs.count({"INFO", "velkd::sync", "synchronized", "survivors=2", "falsetickers=1",
                        "offset=\"+0.100"}),
            1u)
      << logs.dump();
  EXPECT_EQ(logs.count({"DEBUG", "falseticker", "addr=192.0.2.3:123"}), 1u);
  loop.pass();  // same peer: no second "synchronized" line
  EXPECT_EQ(logs.count({"synchronized", "survivors"}), 1u);

  // Nobody reachable any more: the local clock is served and the loss is logged once.
  for (auto& s : f.sources) s->with_status([](SourceStatus& st) { st.reach = 0; });
  loop.pass();
  loop.pass();
  EXPECT_EQ(logs.count({"WARN", "lost synchronization: no majority of sources agree",
                        "candidates=0"}),
            1u);
  const SystemState s = f.system->snapshot();
  EXPECT_EQ(s.stratum, 7);
  EXPECT_EQ(s.reference_id, (velk_core::ReferenceId{'L', 'O', 'C', 'L'}));
  EXPECT_TRUE(s.synchronized);
}

TEST(SyncLoop, StepEmptiesFiltersAndRaisesEpochs) {
  testing::LogCapture logs;
  LoopFixture f(2);
  auto clock = std::make_shared<FakeClock>();
  sync::SyncLoop loop(f.sources, f.system, f.pair(clock), f.status, {});
  f.feed(0, 0.5);
  f.feed(1, 0.5002);
  loop.pass();
  ASSERT_EQ(clock->steps.size(), 1u);
  EXPECT_NEAR(clock->steps[0], 0.5, 0.001);
  EXPECT_EQ(logs.count({"WARN", "stepped the system clock", "offset=\"+0.500"}), 1u) << logs.dump();
  for (const auto& s : f.sources) {
    const auto st = s->status();
    EXPECT_TRUE(st.filter.empty());
    EXPECT_FALSE(st.last_sample_at);
    EXPECT_EQ(st.epoch, 1u);
  }
  const SystemState s = f.system->snapshot();
  EXPECT_EQ(s.slew_offset, 0);
  EXPECT_EQ(s.base_time, s.reference_time);
  EXPECT_TRUE(loop.waiting_for_readiness());
  EXPECT_EQ(loop.applied_frequency(), std::optional(0.0));
}

// A step the clock refuses leaves the discipline as it was, so the next pass steps again; the
// server keeps adding the offset meanwhile.
TEST(SyncLoop, FailedStepLeavesTheDisciplineUntouched) {
  testing::LogCapture logs;
  LoopFixture f(1);
  auto clock = std::make_shared<FakeClock>();
  clock->fail_step = true;
  sync::SyncLoop loop(f.sources, f.system, f.pair(clock), f.status, {});
  f.feed(0, 0.5);
  loop.pass();
  EXPECT_EQ(logs.count({"ERROR", "failed to step the system clock", "refused"}), 1u);
  const auto& d = loop.discipline()->discipline;
  EXPECT_FALSE(d.stepped);
  EXPECT_EQ(d.state.kind, velk_core::DisciplineState::Starting);
  EXPECT_FALSE(d.last_update.has_value());
  EXPECT_NEAR(f.system->snapshot().slew_offset, 0.5, 1e-9);
  EXPECT_EQ(f.sources[0]->status().epoch, 0u);

  clock->fail_step = false;
  f.time.advance(16s);
  f.feed(0, 0.5);
  loop.pass();
  EXPECT_EQ(clock->steps.size(), 1u);
}

// Only a frequency the clock accepted is shown as applied, also after a loss of majority.
TEST(SyncLoop, RefusedFrequencyIsNotShownAsApplied) {
  testing::LogCapture logs;
  LoopFixture f(1);
  auto clock = std::make_shared<FakeClock>();
  clock->fail_frequency = true;
  sync::SyncLoop loop(f.sources, f.system, f.pair(clock), f.status, {});
  f.feed(0, 0.01);
  loop.pass();
  EXPECT_EQ(loop.applied_frequency(), std::nullopt);
  f.sources[0]->with_status([](SourceStatus& st) { st.reach = 0; });
  loop.pass();
  EXPECT_EQ(loop.applied_frequency(), std::nullopt);
  EXPECT_EQ(logs.count({"ERROR", "failed to set clock frequency"}), 2u);
  const auto status = f.status->status();
  ASSERT_TRUE(status.discipline.has_value());
  EXPECT_EQ(status.discipline->frequency_ppm, 0);
  clock->fail_frequency = false;
  f.sources[0]->with_status([](SourceStatus& st) { st.reach = 1; });
  f.time.advance(16s);
  f.feed(0, 0.01);
  loop.pass();
  ASSERT_TRUE(loop.applied_frequency().has_value());
}

// The closed loop converges with the sign the clock uses (positive ppm runs faster): a clock
// that gains 30 ppm ends near zero offset with a correction near -30 ppm.
TEST(SyncLoop, ClosedLoopConvergesOnASimulatedClock) {
  testing::LogCapture logs;
  velk_platform::ManualTimeSource truth{velk_platform::WallTime{std::chrono::seconds(1'700'000'000)}};
  // Fine adjustment units (0.1 ppm), so the quantization does not limit the result.
  auto clock = std::make_shared<SimulatedClock>(
      SimulatedClock::Settings{.drift_ppm = 30, .initial_offset = -0.4, .increment = 10'000'000},
      truth);
  LoopFixture f(1, /*install_time=*/false);  // the simulated clock is the process's time now
  sync::SyncLoop loop(f.sources, f.system, f.pair(clock, {0.128, velk_core::StepPolicy::Startup, 64}),
                      f.status, {});
  for (int i = 0; i < 1500; ++i) {
    // The reference is the true time: offset = true − local.
    f.sources[0]->with_status([](SourceStatus& st) { st.filter.clear(); });
    f.feed(0, -clock->error_seconds());
    loop.pass();
    truth.advance(16s);
  }
  EXPECT_EQ(logs.count({"stepped the system clock"}), 1u);
  EXPECT_EQ(logs.count({"frequency estimated; discipline locked"}), 1u);
  EXPECT_LT(std::fabs(clock->error_seconds()), 1e-4);
  EXPECT_NEAR(clock->applied_ppm(), -30.0, 0.3);
  EXPECT_NEAR(loop.discipline()->discipline.frequency * 1e6, -30.0, 0.3);
}

// One simulated clock steered by the loop against upstreams on a virtual time axis, each polled
// as a source is (three polls 2 s apart, then every 64 s, from its own first poll on), with a
// pass after every poll and whenever the loop's sleep ends. The path has a fixed delay, so every
// sample has the same delay and the first one stays the filter's least-delay sample for as long
// as it is held.
// An upstream of the closed loop: its clock minus the true time (s), and its first poll (s).
struct ClosedLoopUpstream {
  double offset = 0;
  double first_poll = 0;
  double delay = 0.001;  // the path's round trip (s)
  double root = 0.0005;  // the root delay and dispersion it answers (s)
  double noise = 0;      // its samples err by +, +, -, -, +, +, ... this much (s)
  double slower = 0;     // every sample but the second takes this much longer (s)
  std::uint8_t stratum = 1;
  double walk_from = INFINITY;  // from then on (s) its clock walks away at `walk_rate` (s/s)
  double walk_rate = 0;
  // From then on (s) it gives no sample: it is silent, answers RATE, or says it is unsynchronized.
  enum class Fault { Silent, Rate, Unsynchronized } fault = Fault::Silent;
  double fault_from = INFINITY;
  double offset_at(double t) const { return offset + walk_rate * std::max(0.0, t - walk_from); }
};

struct ClosedLoop {
  using Upstream = ClosedLoopUpstream;
  velk_platform::ManualTimeSource truth{velk_platform::WallTime{std::chrono::seconds(1'700'000'000)}};
  std::shared_ptr<SimulatedClock> clock;
  std::optional<LoopFixture> f;
  std::optional<sync::SyncLoop> loop;
  std::vector<Upstream> upstreams;
  std::vector<double> next_poll;
  std::vector<int> polls;
  double next_pass = 0, now = 0;
  bool answering = true;

  ClosedLoop(SimulatedClock::Settings settings, velk_core::DisciplineSettings discipline = {},
             std::vector<Upstream> servers = {Upstream{}})
      : upstreams(std::move(servers)), polls(upstreams.size(), 0) {
    clock = std::make_shared<SimulatedClock>(settings, truth);
    f.emplace(upstreams.size(), /*install_time=*/false);  // the simulated clock is the process's time now
    loop.emplace(f->sources, f->system, f->pair(clock, discipline), f->status,
                 velk_config::LocalClockConfig{});
    for (const Upstream& u : upstreams) next_poll.push_back(u.first_poll);
  }
  // The error of the time the server would send now (s; positive: ahead).
  double served_error() {
    const auto served = f->system->snapshot().corrected(clock->now());
    return velk_core::ntp_diff(served, velk_core::ntp_from_wall(truth.wall_now()));
  }
  void pass() {
    loop->pass();
    next_pass = now + std::chrono::duration<double>(loop->sleep()).count();
  }
  // Runs to `until` (s), calling `probe` after every event.
  template <class Probe>
  void run(double until, Probe&& probe) {
    while (true) {
      const double at = std::min(*std::min_element(next_poll.begin(), next_poll.end()), next_pass);
      if (at > until) break;
      truth.advance(std::chrono::nanoseconds(std::llround((at - now) * 1e9)));
      now = at;
      for (std::size_t i = 0; i < upstreams.size(); ++i) {
        if (next_poll[i] != at) continue;
        const Upstream& u = upstreams[i];
        const double noise = (polls[i] / 2) % 2 == 0 ? u.noise : -u.noise;
        const double delay = u.delay + (polls[i] == 1 ? 0.0 : u.slower);
        using O = sources::PollOutcome;
        O outcome{O::Sample{velk_core::Sample{u.offset_at(now) + noise - clock->error_seconds(),
                                              delay, u.root, u.root, {}, u.stratum, 0}}};
        if (now >= u.fault_from) {
          switch (u.fault) {
            case Upstream::Fault::Silent: outcome = {O::Failed{"timeout"}}; break;
            case Upstream::Fault::Rate: outcome = {O::RateLimited{}}; break;
            case Upstream::Fault::Unsynchronized: outcome = {O::Failed{"Unsynchronized", true}}; break;
          }
        }
        std::optional<velk_runtime::Duration> wait = std::chrono::seconds(polls[i] < 3 ? 2 : 64);
        if (answering) {
          SourceState& source = *f->sources[i];
          wait = sources::record_outcome(source, outcome, source.status().epoch,
                                         static_cast<std::uint32_t>(polls[i]));
        }
        ++polls[i];
        next_poll[i] = now + std::chrono::duration<double>(*wait).count();
      }
      pass();
      probe(now);
    }
  }

  // What a closed-loop run shows of the served time and the discipline.
  struct Figures {
    double worst_after3 = 0;        // |served error| from minute 3 (s)
    double worst_after10 = 0;       // from minute 10 (s)
    double dispersion_after10 = 0;  // the served root dispersion from minute 10 (s)
    int unsynchronized = 0;         // events answered unsynchronized after the first sync
    std::optional<double> locked_at, drift_at_lock;  // s, ppm
    std::vector<std::pair<double, double>> clock;    // (time, the clock's error) at every event (s)
  };
  // Runs to `until` (s) and gathers the figures after every event; `also` sees each event too.
  Figures measure(double until, const std::function<void(double)>& also = {}) {
    Figures fig;
    bool synced = false;
    run(until, [&](double t) {
      if (also) also(t);
      fig.clock.emplace_back(t, clock->error_seconds());
      const SystemState s = f->system->snapshot();
      synced = synced || s.synchronized;
      if (synced && !s.synchronized) ++fig.unsynchronized;
      const double e = std::fabs(served_error());
      if (t >= 180) fig.worst_after3 = std::max(fig.worst_after3, e);
      if (t >= 600) {
        fig.worst_after10 = std::max(fig.worst_after10, e);
        // What clients weigh the server by: the scatter of corrected offsets is noise.
        fig.dispersion_after10 = std::max(fig.dispersion_after10, s.root_dispersion);
      }
      const auto& d = loop->discipline()->discipline;
      if (!fig.locked_at && d.state.kind == velk_core::DisciplineState::Locked) {
        fig.locked_at = t;
        fig.drift_at_lock = d.frequency * 1e6;
      }
    });
    return fig;
  }
};

// The service's main job on a perfect network: offsets under the step threshold are slewed out
// without the served time running away, and the frequency is measured right, from any start.
TEST(SyncLoop, ServedTimeStaysRightWhileTheClockIsSlewed) {
  struct Case {
    double offset;
    double drift_ppm;
  };
  // +80 ms / -20 ppm and +125 ms / 0 ppm: the locked loop's second update moves its frequency by
  // more than 10 ppm, which the served time must not follow.
  for (const Case c : {Case{0.05, 15}, Case{-0.05, -15}, Case{0.1, -50}, Case{0, 30}, Case{0, -40},
                       Case{0.08, -20}, Case{0.125, 0}}) {
    ClosedLoop sim({.drift_ppm = c.drift_ppm, .initial_offset = c.offset});  // 6.4 ppm units
    const auto fig = sim.measure(6 * 3600.0);
    const std::string label = fmt::format("{:+} s {:+} ppm", c.offset, c.drift_ppm);
    EXPECT_LT(fig.worst_after3, 2e-4) << label;
    EXPECT_LT(fig.worst_after10, 1e-4) << label;
    EXPECT_LT(fig.dispersion_after10, 3e-3) << label;
    ASSERT_TRUE(fig.drift_at_lock.has_value()) << label;
    EXPECT_NEAR(*fig.drift_at_lock, -c.drift_ppm, 1.0) << label;
    EXPECT_NEAR(sim.loop->discipline()->discipline.frequency * 1e6, -c.drift_ppm, 0.1) << label;
    EXPECT_LT(std::fabs(sim.clock->error_seconds()), 1e-4) << label;
  }
}

// Several upstreams polled out of phase, started before the clock's drift is known: a held sample
// of one survivor ages with the whole unmeasured drift while another's is fresh. Combined as
// they were taken, the frequency measured at lock was several ppm off and the intervals of the
// agreeing servers stopped overlapping for seconds at a time (unsynchronized answers).
TEST(SyncLoop, SeveralUpstreamsOutOfPhaseKeepTheServedTimeRight) {
  using Up = ClosedLoop::Upstream;
  for (const double phase : {2.7, 17.0, 40.0}) {
    for (const bool falseticker : {false, true}) {
     // Paths of 1 ms, and loopback's: 60 us, servers close to their reference and samples that
     // scatter by 10 us, so narrow intervals that a sample carried from long ago along a rate
     // fitted to a few seconds must still meet.
     for (const double delay : {1e-3, 60e-6}) {
      const double root = delay == 1e-3 ? 5e-4 : 1e-5;
      const double noise = delay == 1e-3 ? 0 : 1e-5;
      std::vector<Up> ups = {Up{0, 0, delay, root, noise}, Up{0, phase, delay, root, noise}};
      if (falseticker) ups.push_back(Up{0.04, 1.5 * phase, delay, root, noise});
      ClosedLoop sim({.drift_ppm = 25, .initial_offset = -0.06}, {}, ups);
      const auto fig = sim.measure(2 * 3600.0);
      const std::string label =
          fmt::format("phase {} s{}, delay {} s", phase, falseticker ? " + falseticker" : "", delay);
      EXPECT_EQ(fig.unsynchronized, 0) << label;
      EXPECT_LT(fig.worst_after3, 2e-4) << label;
      EXPECT_LT(fig.worst_after10, 1e-4) << label;
      EXPECT_LT(fig.dispersion_after10, 3e-3) << label;
      ASSERT_TRUE(fig.drift_at_lock.has_value()) << label;
      EXPECT_NEAR(*fig.drift_at_lock, -25.0, 1.0) << label;
     }
    }
  }
}

// A clock without drift shows no clear rate, and the sample of least delay stays the one that
// stands for its server for minutes: the discipline still measures the frequency over its
// 120 s from the answers as they come, and locks on time.
TEST(SyncLoop, LocksOnTimeWhenNoRateShows) {
  ClosedLoop sim({.drift_ppm = 0, .initial_offset = 0.125}, {},
                 {ClosedLoop::Upstream{.delay = 60e-6, .root = 1e-5, .noise = 3e-6, .slower = 1e-4}});
  const auto fig = sim.measure(1200);
  ASSERT_TRUE(fig.locked_at.has_value());
  EXPECT_LT(*fig.locked_at, 200.0);
}

// A fresh sample of a survivor that is not the system peer changes the combination: the served
// correction is re-based on it, while the discipline, which follows the peer's answers, gets
// nothing new.
TEST(SyncLoop, AFreshSampleOfAnySurvivorRebasesTheServedTime) {
  LoopFixture f(2);
  auto clock = std::make_shared<FakeClock>();
  sync::SyncLoop loop(f.sources, f.system, f.pair(clock), f.status, {});
  f.feed(0, 0.0100);
  f.feed(1, 0.0100);
  loop.pass();
  ASSERT_TRUE(loop.in_sync());
  const std::size_t peer = *loop.previous_peer();
  const std::size_t other = 1 - peer;
  const auto fed = loop.discipline()->discipline.last_update;
  f.time.advance(3s);
  f.feed(other, 0.0106);
  loop.pass();
  EXPECT_EQ(loop.discipline()->discipline.last_update, fed);
  // Carried forward, the correction would still be the 10 ms the clock is not being slewed by;
  // re-based, it lies between the two servers' offsets.
  const SystemState s = f.system->snapshot();
  EXPECT_GT(s.correction_at(s.base_time), 0.0101);
  EXPECT_LT(s.correction_at(s.base_time), 0.0106);
}

// A pass without a new sample gives the discipline nothing and carries the served correction
// forward unchanged; the held offsets move with the slew.
TEST(SyncLoop, EachSampleReachesTheDisciplineOnce) {
  LoopFixture f(1);
  auto clock = std::make_shared<FakeClock>();
  sync::SyncLoop loop(f.sources, f.system, f.pair(clock), f.status, {});
  f.feed(0, 0.01);
  f.time.advance(10s);
  loop.pass();  // starts the measurement
  f.time.advance(130s);
  f.feed(0, 0.0102);
  loop.pass();  // locks and starts slewing
  const auto& d = loop.discipline()->discipline;
  ASSERT_EQ(d.state.kind, velk_core::DisciplineState::Locked);
  const auto fed = d.last_update;
  const SystemState before = f.system->snapshot();
  ASSERT_GT(before.slew_rate, 0);
  const double held = f.sources[0]->status().filter.samples().back().offset;

  f.time.advance(16s);
  loop.pass();
  EXPECT_EQ(d.last_update, fed);
  const SystemState after = f.system->snapshot();
  EXPECT_NEAR(after.correction_at(after.base_time), before.correction_at(after.base_time), 1e-9);
  EXPECT_NEAR(f.sources[0]->status().filter.samples().back().offset, held - 16 * before.slew_rate,
              1e-9);
}

// The frequency measurement starts from the best of a source's first answers, not from the first
// one, which a busy start may have delayed; the served time follows the answers meanwhile.
TEST(SyncLoop, DisciplineStartsFromTheBestOfTheFirstAnswers) {
  LoopFixture f(1);
  auto clock = std::make_shared<FakeClock>();
  sync::SyncLoop loop(f.sources, f.system, f.pair(clock), f.status, {});
  const auto& d = loop.discipline()->discipline;
  f.feed(0, 0.0115, 0.003);  // held up on its way
  loop.pass();
  EXPECT_EQ(d.state.kind, velk_core::DisciplineState::Starting);
  EXPECT_DOUBLE_EQ(f.system->snapshot().slew_offset, 0.0115);
  for (const double offset : {0.0100, 0.0101, 0.0102}) {
    f.time.advance(2s);
    f.feed(0, offset, offset == 0.0100 ? 0.0001 : 0.0004);
    loop.pass();
  }
  ASSERT_EQ(d.state.kind, velk_core::DisciplineState::Measuring);
  EXPECT_NEAR(d.state.offset0, 0.0100, 1e-9);
  EXPECT_EQ(d.state.t0, 2.0);
}

// With no new sample after it, a slew stops when it has removed its offset instead of carrying
// the clock past zero: from then on the clock moves only by the frequency estimate.
TEST(SyncLoop, SlewEndsWithoutOvershoot) {
  ClosedLoop sim({.drift_ppm = 0, .initial_offset = 0, .increment = 10'000'000});
  sim.run(1000, [](double) {});
  ASSERT_EQ(sim.loop->discipline()->discipline.state.kind, velk_core::DisciplineState::Locked);
  ASSERT_LT(std::fabs(sim.clock->error_seconds()), 1e-6);
  // The clock is 2 ms off when the last sample is taken, and the source then falls silent.
  ASSERT_TRUE(sim.clock->step(0.002));
  sim.next_poll[0] = sim.now;
  sim.run(sim.now, [](double) {});
  sim.answering = false;
  const double fed_at = sim.now;
  const double frequency = sim.loop->discipline()->discipline.frequency;
  // The clock's error less what the frequency estimate alone makes of it: 2 ms, slewed to 0.
  auto phase_error = [&] { return sim.clock->error_seconds() - frequency * (sim.now - fed_at); };
  ASSERT_NEAR(phase_error(), 0.002, 1e-6);
  double lowest = 1;
  sim.run(sim.now + 1500, [&](double) { lowest = std::min(lowest, phase_error()); });
  EXPECT_LT(std::fabs(phase_error()), 2e-6);
  EXPECT_GT(lowest, -2e-6);
  EXPECT_EQ(sim.loop->sleep(), velk_runtime::Duration(16s));  // nothing left to end
}

// A source's latest answer decides at once: its leap indicator is served from the next pass on,
// and an answer that it is unsynchronized takes it out of selection.
TEST(SyncLoop, LatestAnswerDecidesLeapAndUnsynchronized) {
  LoopFixture f(1);
  sync::SyncLoop loop(f.sources, f.system, std::nullopt, f.status, {});
  SourceState& source = *f.sources[0];
  auto answer = [&](std::uint8_t leap, double delay) {
    velk_core::Sample s{0.001, delay, 0.0005, 0.0005, {}, 1, leap};
    const std::uint64_t epoch = source.status().epoch;
    sources::record_outcome(source, {sources::PollOutcome::Sample{s}}, epoch, 5);
  };
  answer(1, 0.001);
  loop.pass();
  EXPECT_EQ(f.system->snapshot().leap, 1);
  f.time.advance(64s);
  answer(0, 0.005);  // more delay: not the least-delay sample
  loop.pass();
  EXPECT_EQ(f.system->snapshot().leap, 0);

  f.time.advance(64s);
  sources::record_outcome(source, {sources::PollOutcome::Failed{"Unsynchronized", true}},
                          source.status().epoch, 6);
  loop.pass();
  EXPECT_FALSE(loop.in_sync());
  EXPECT_EQ(f.system->snapshot().stratum, 16);
  f.time.advance(64s);
  answer(0, 0.001);
  loop.pass();
  EXPECT_TRUE(loop.in_sync());
}

// The shapes of real networks. Loopback-like paths: 60 us, servers close to their reference,
// samples that scatter by 10 us.
ClosedLoopUpstream near_server(double first_poll = 0, std::uint8_t stratum = 2) {
  return {.first_poll = first_poll, .delay = 60e-6, .root = 1e-5, .noise = 1e-5, .stratum = stratum};
}

// A near and a far server agree: the far one's wide interval holds the near one's narrow one, so
// the two are a majority wherever in the wide interval the narrow one lies. Counting midpoints
// outside the shared interval refused every such pair, and the service answered unsynchronized
// with the clock left unsteered.
TEST(SyncLoop, ANearAndAFarServerAgree) {
  for (const double each_way : {2e-3, 0.25e-3}) {
    ClosedLoopUpstream distant = near_server(2.7);
    distant.delay += 2 * each_way;
    distant.offset = 40e-6;  // what an asymmetry of the relay leaves
    ClosedLoop sim({.drift_ppm = 10, .initial_offset = 0.01}, {}, {near_server(), distant});
    const auto fig = sim.measure(1800);
    const std::string label = fmt::format("{} s each way", each_way);
    EXPECT_EQ(fig.unsynchronized, 0) << label;
    EXPECT_LT(fig.worst_after3, 2e-4) << label;
    ASSERT_TRUE(fig.drift_at_lock.has_value()) << label;
    EXPECT_NEAR(*fig.drift_at_lock, -10.0, 1.0) << label;
    EXPECT_LT(std::fabs(sim.clock->error_seconds()), 2e-3) << label;
  }
}

// A server that agrees and then walks away (20 us/s from minute 5) drags neither the rate the
// held offsets are carried along nor the served time, and its interval does not grow with its
// walk: once it is 2 ms away it is no survivor (let alone the system peer) while it stays away,
// at a lower stratum than the others as at the same.
TEST(SyncLoop, AServerThatWalksAwayIsLeftOut) {
  for (const std::uint8_t stratum : {1, 2}) {
    ClosedLoopUpstream walker = near_server(1.3, stratum);
    walker.root = 250e-6;
    walker.walk_from = 300;
    walker.walk_rate = 20e-6;
    ClosedLoop sim({.drift_ppm = 25, .initial_offset = -0.06}, {},
                   {walker, near_server(2.7), near_server(5.4)});
    int kept_away = 0;
    const auto fig = sim.measure(1800, [&](double t) {
      if (t < 400) return;  // 2 ms away from then on
      const auto status = sim.f->status->status();
      const auto& kept = status.survivors;
      if (std::find(kept.begin(), kept.end(), 0U) != kept.end()) ++kept_away;
    });
    const std::string label = fmt::format("walker at stratum {}", stratum);
    EXPECT_EQ(kept_away, 0) << label;
    EXPECT_NE(sim.loop->previous_peer(), std::optional<std::uint64_t>(0)) << label;
    EXPECT_LT(fig.worst_after3, 2e-4) << label;
    EXPECT_EQ(fig.unsynchronized, 0) << label;
  }
}

// A server whose clock runs at a rate of its own but whose wide root dispersion keeps it among
// the truechimers: the held offsets of the others (and the served time) are not carried along
// its rate, which the others' samples clearly do not share.
TEST(SyncLoop, AServerWithARateOfItsOwnDoesNotCarryTheOthers) {
  ClosedLoopUpstream wide = near_server(1.3);
  wide.root = 5e-3;
  wide.walk_from = 0;
  wide.walk_rate = 2e-6;
  ClosedLoop sim({.drift_ppm = 10, .initial_offset = 0.002}, {},
                 {wide, near_server(2.7), near_server(5.4)});
  // How far the rate the held offsets are carried along is from the one they really change at,
  // what the clock gains beyond the frequency estimate, from minute 10 on (s/s).
  double wrong = 0;
  const auto fig = sim.measure(2400, [&](double t) {
    const double gains = 10e-6 + sim.loop->discipline()->discipline.frequency;
    if (t >= 600) wrong = std::max(wrong, std::fabs(sim.f->sources[1]->status().rate + gains));
  });
  EXPECT_LT(wrong, 0.2e-6);
  EXPECT_EQ(fig.unsynchronized, 0);
}

// A system peer at stratum 1 beside two stratum-2 servers stops giving samples: it falls silent
// for good, answers only RATE (whose back-off would keep it reachable for hours) or says it is
// unsynchronized. The others' answers go on steering the clock as in the same run without the
// fault, and an answering server becomes the system peer.
TEST(SyncLoop, APeerThatStopsGivingSamplesLeavesNoClockUnsteered) {
  using Fault = ClosedLoopUpstream::Fault;
  struct Case {
    const char* name;
    Fault fault;
    double from;
    double offset, drift_ppm;
  };
  for (const Case c : {Case{"silent", Fault::Silent, 480, 0.04, -10},
                       Case{"RATE", Fault::Rate, 20, 0.015, -6},
                       Case{"unsynchronized", Fault::Unsynchronized, 20, 0.015, -6}}) {
    auto ups = [&](bool fault) {
      ClosedLoopUpstream peer = near_server(0, 1);
      if (fault) {
        peer.fault = c.fault;
        peer.fault_from = c.from;
      }
      return std::vector{peer, near_server(2.7), near_server(5.4)};
    };
    ClosedLoop twin({.drift_ppm = c.drift_ppm, .initial_offset = c.offset}, {}, ups(false));
    const auto expected = twin.measure(1800);
    ClosedLoop sim({.drift_ppm = c.drift_ppm, .initial_offset = c.offset}, {}, ups(true));
    std::optional<double> gave_way;
    const auto fig = sim.measure(1800, [&](double t) {
      if (!gave_way && t >= c.from && sim.loop->previous_peer() != std::optional<std::uint64_t>(0)) {
        gave_way = t;
      }
    });
    // The two runs' events fall at the same times until the fault, and the clocks are compared
    // at the twin's events from then on.
    double apart = 0;
    std::size_t j = 0;
    for (const auto& [t, error] : expected.clock) {
      if (t < c.from) continue;
      while (j + 1 < fig.clock.size() && fig.clock[j + 1].first <= t) ++j;
      apart = std::max(apart, std::fabs(fig.clock[j].second - error));
    }
    EXPECT_LT(apart, 1.5e-3) << c.name;
    EXPECT_LT(fig.worst_after3, 2e-4) << c.name;
    EXPECT_EQ(fig.unsynchronized, 0) << c.name;
    ASSERT_TRUE(fig.locked_at.has_value()) << c.name;
    EXPECT_LT(*fig.locked_at, 200.0) << c.name;
    ASSERT_TRUE(gave_way.has_value()) << c.name;
    if (c.fault == Fault::Unsynchronized) {
      EXPECT_EQ(*gave_way, 70.0) << c.name;  // at its first such answer (polls at 0, 2, 4, 6, 70 s)
    }
  }
}

}  // namespace
}  // namespace velkd
