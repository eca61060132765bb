// The clock discipline in accelerated simulation: the real reply check, clock filter, source
// recording, selection, discipline, synchronization-loop pass and SimulatedClock (with the
// Windows adjustment quantum) run on a virtual time axis against simulated upstream servers, so
// six hours take a fraction of a second. For each scenario it prints how long the served time and
// the OS clock took to converge, the RMS and largest error of both, and the frequency error of
// the discipline after lock. It prints figures and never judges them.
//
//   discipline_sim [--hours H] [--seed N] [--only NAME] [--trace NAME] [--log FILTER]
//
// Errors are measured against the true time every quarter second. "served" is the time the NTP server
// would put in a reply (the clock reading corrected by the slew still in progress), "os" the
// clock itself. Convergence is the time from which the error stays within 1 ms (served) or
// 1 ms (os) to the end of the run. "unsync_s" is how long the service answered unsynchronized
// after it had first synchronized, "rdisp_max" the largest root dispersion it served from minute
// 10 on, "srv_mean" the served error's mean from minute 10 on (a bias). A scenario with a fault
// of one upstream (it falls silent, kisses or says it is unsynchronized) names the same run
// without the fault as its twin: "os_twin" is the largest difference of the two clocks' errors
// from the fault on. "peer_away" counts the passes in which an upstream that has walked more than
// 2 ms away was still a survivor or the system peer.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/discipline.hpp"
#include "core/packet.hpp"
#include "core/sample.hpp"
#include "daemon/clock.hpp"
#include "daemon/sources.hpp"
#include "daemon/state.hpp"
#include "daemon/status.hpp"
#include "daemon/sync.hpp"
#include "platform/time.hpp"
#include "runtime/log.hpp"

namespace {

using namespace std::chrono_literals;
using velk_platform::ManualTimeSource;
using velk_platform::WallTime;

constexpr std::int64_t kNs = 1'000'000'000;

struct Path {
  double delay = 0.0004;   // round trip without queueing (s)
  double jitter = 0;       // mean of the exponential queueing delay added to each direction (s)
  double asymmetry = 0;    // extra delay of the request direction (s)
  double first_held = 0;   // extra delay of the first reply only (a busy start) (s)
  double reply_spread = 0; // extra delay of each reply, uniform from 0 to this (s): a relay on the way back
};

struct Upstream {
  double offset = 0;  // the server's clock minus the true time (s)
  std::uint8_t stratum = 1;
  double root_dispersion = 1e-4;  // what it answers (s)
  double first_poll = 0;  // when it is first polled (s since the start): the phase of its polls
  Path path;
  // Intervals of true time (s since the start) in which the server does not answer.
  std::vector<std::pair<double, double>> outages;
  // From this time on (s since the start) the server answers leap 3 / stratum 16.
  double unsynchronized_from = INFINITY;
  // From this time on the server's clock walks away at `walk_rate` (s/s).
  double walk_from = INFINITY;
  double walk_rate = 0;
  // From this time on the server answers only with a kiss: stratum 0, `kiss_code` as its
  // reference identifier, leap 3 and `kiss_dispersion` as its root dispersion.
  double kiss_from = INFINITY;
  velk_core::ReferenceId kiss_code{};
  double kiss_dispersion = 0;
  double offset_at(double t) const { return offset + walk_rate * std::max(0.0, t - walk_from); }
  bool answers(double t) const {
    for (const auto& [from, to] : outages) {
      if (t >= from && t < to) return false;
    }
    return true;
  }
};

struct Scenario {
  std::string name;
  double offset = 0;  // the local clock minus the true time at the start (s)
  double drift_ppm = 0;
  std::vector<Upstream> upstreams{Upstream{}};
  double wander = 0;  // random walk of the drift: ppm per sqrt(hour)
  velk_core::StepPolicy policy = velk_core::StepPolicy::Startup;
  std::string twin{};     // the same run without the fault
  double fault_at = 0;    // when the fault begins (s)
};

struct Figures {
  double served_converge = INFINITY;  // s
  double os_converge = INFINITY;      // s
  double served_max_after3 = 0;       // s, from minute 3 on
  double served_max_after10 = 0;      // s, from minute 10 on
  double served_mean = 0;             // s, from minute 10 on
  double served_rms = 0;              // s, from minute 10 on
  double unsync_after_sync = 0;       // s served unsynchronized after the first synchronization
  double root_disp_max = 0;           // s, the served root dispersion from minute 10 on
  double os_rms = 0;                  // s, from minute 10 on
  double os_max = 0;                  // s, from minute 10 on
  double lock_time = INFINITY;        // s
  double freq_err_lock = NAN;         // ppm, at the first lock
  double freq_err_end = NAN;          // ppm, at the end
  double os_twin = NAN;               // s, the largest |os error - the twin's| from the fault on
  int peer_away = 0;                  // passes with a walked-away upstream among the survivors
  std::vector<double> os_errors;      // at every probe
};

// Events of the simulation, in true time (ns since the start).
struct Event {
  std::int64_t at = 0;
  int kind = 0;  // 0 probe, 1 pass (timer), 2 poll, 3 reply
  std::size_t source = 0;
  std::uint64_t generation = 0;  // timer passes: the wait they belong to
  // Replies: what the poll measured.
  velk_core::NtpTimestamp t1 = 0, t2 = 0, t3 = 0;
  std::uint64_t epoch = 0;
  std::uint32_t count = 0;
  bool answered = true;
  bool unsynchronized = false;
  bool kiss = false;
  std::uint8_t stratum = 1;
  double root_dispersion = 0;
  bool operator>(const Event& o) const { return at > o.at || (at == o.at && kind > o.kind); }
};

velk_core::NtpTimestamp ntp_at(const ManualTimeSource& truth_start, std::int64_t at_ns,
                               double server_offset) {
  (void)truth_start;
  const WallTime start{std::chrono::seconds(1'700'000'000)};
  const auto wall = start + std::chrono::nanoseconds(at_ns) +
                    std::chrono::nanoseconds(std::llround(server_offset * 1e9));
  return velk_core::ntp_from_wall(wall);
}

Figures run(const Scenario& sc, double hours, std::uint64_t seed, bool trace,
            const Figures* twin) {
  std::mt19937_64 rng(seed);
  std::exponential_distribution<double> unit_exp(1.0);
  std::uniform_real_distribution<double> unit_uniform(0.0, 1.0);
  std::uniform_int_distribution<int> poll_jitter_ms(0, 999);
  std::normal_distribution<double> normal(0.0, 1.0);

  const WallTime start{std::chrono::seconds(1'700'000'000)};
  ManualTimeSource truth{start};
  auto clock = std::make_shared<velkd::SimulatedClock>(
      velkd::SimulatedClock::Settings{.drift_ppm = sc.drift_ppm, .initial_offset = sc.offset},
      truth);

  std::vector<velkd::SharedSource> sources;
  for (std::size_t i = 0; i < sc.upstreams.size(); ++i) {
    sources.push_back(std::make_shared<velkd::SourceState>(
        fmt::format("sim{}", i),
        velk_config::SocketAddr(velk_config::IpAddr::v4(192, 0, 2, static_cast<std::uint8_t>(i + 1)),
                                123)));
  }
  auto system = std::make_shared<velkd::SystemStateLock>(velkd::SystemState::initial(false, 10));
  auto status = std::make_shared<velkd::StatusStore>("discipline");
  velk_core::DisciplineSettings settings;
  settings.step = sc.policy;
  velkd::sync::SyncLoop loop(sources, system,
                             velkd::DisciplinePair{velk_core::Discipline(settings), clock}, status,
                             velk_config::LocalClockConfig{}, velkd::sync::SyncTiming{});
  const velkd::sources::PollTiming timing{};

  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  const std::int64_t end = static_cast<std::int64_t>(hours * 3600.0 * kNs);
  // Probes every 0.25 s: a short spell of unsynchronized answers is seen.
  for (std::int64_t t = 0; t <= end; t += kNs / 4) events.push(Event{.at = t, .kind = 0});
  for (std::size_t i = 0; i < sources.size(); ++i) {
    events.push(Event{.at = std::llround(sc.upstreams[i].first_poll * 1e9), .kind = 2, .source = i});
  }
  std::uint64_t generation = 0;
  auto after_pass = [&](std::int64_t now) {
    ++generation;
    const auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(loop.sleep()).count();
    events.push(Event{.at = now + sleep, .kind = 1, .generation = generation});
  };
  after_pass(0);

  Figures fig;
  double served_sq = 0, os_sq = 0, served_sum = 0;
  bool ever_synced = false;
  std::size_t n10 = 0;
  double last_served_bad = 0, last_os_bad = 0;
  bool was_locked = false;
  std::int64_t now = 0;
  double drift = sc.drift_ppm;
  std::int64_t last_wander = 0;

  while (!events.empty()) {
    Event ev = events.top();
    events.pop();
    if (ev.at > end) break;
    truth.advance(std::chrono::nanoseconds(ev.at - now));
    now = ev.at;
    const double t = static_cast<double>(now) / kNs;

    if (sc.wander > 0 && now - last_wander >= 16 * kNs) {
      const double dt_h = static_cast<double>(now - last_wander) / kNs / 3600.0;
      drift += sc.wander * std::sqrt(dt_h) * normal(rng);
      clock->set_drift(drift);
      last_wander = now;
    }

    switch (ev.kind) {
      case 0: {  // probe
        const velkd::SystemState s = system->snapshot();
        const velk_core::NtpTimestamp local = clock->now();
        const velk_core::NtpTimestamp served = s.corrected(local);
        const velk_core::NtpTimestamp true_now = ntp_at(truth, now, 0);
        const double served_err = velk_core::ntp_diff(served, true_now);
        const double os_err = clock->error_seconds();
        fig.os_errors.push_back(os_err);
        if (twin && t >= sc.fault_at && fig.os_errors.size() <= twin->os_errors.size()) {
          const double d = std::fabs(os_err - twin->os_errors[fig.os_errors.size() - 1]);
          fig.os_twin = std::isnan(fig.os_twin) ? d : std::max(fig.os_twin, d);
        }
        if (s.synchronized) ever_synced = true;
        else if (ever_synced) fig.unsync_after_sync += 0.25;
        if (std::fabs(served_err) > 1e-3) last_served_bad = t;
        if (std::fabs(os_err) > 1e-3) last_os_bad = t;
        if (t >= 180) fig.served_max_after3 = std::max(fig.served_max_after3, std::fabs(served_err));
        if (t >= 600) {
          fig.served_max_after10 = std::max(fig.served_max_after10, std::fabs(served_err));
          fig.os_max = std::max(fig.os_max, std::fabs(os_err));
          served_sq += served_err * served_err;
          served_sum += served_err;
          fig.root_disp_max = std::max(fig.root_disp_max, s.root_dispersion);
          os_sq += os_err * os_err;
          ++n10;
        }
        if (trace && now % (10 * kNs) == 0) {
          std::printf("trace t=%7.0f sync=%d rdisp=%.3fms ", t, s.synchronized ? 1 : 0, s.root_dispersion * 1e3);
          const auto& d = loop.discipline()->discipline;
          std::printf("trace t=%7.0f served=%+9.3fms os=%+9.3fms freq=%+8.3fppm applied=%+8.3fppm %s\n",
                      t, served_err * 1e3, os_err * 1e3, d.frequency * 1e6, clock->applied_ppm(),
                      std::string(velk_core::status_text(d.state)).c_str());
        }
        break;
      }
      case 1:  // a wait that ended by its timer
        if (ev.generation != generation) break;
        loop.pass();
        after_pass(now);
        break;
      case 2: {  // a poll goes out
        const Upstream& up = sc.upstreams[ev.source];
        Event reply{.kind = 3, .source = ev.source, .count = ev.count};
        reply.epoch = sources[ev.source]->with_status([](velkd::SourceStatus& s) { return s.epoch; });
        reply.t1 = clock->now();
        if (!up.answers(t)) {
          reply.answered = false;
          reply.at = now + 2 * kNs;
          events.push(reply);
          break;
        }
        const double out = up.path.delay / 2 + up.path.asymmetry + up.path.jitter * unit_exp(rng);
        const double back = up.path.delay / 2 + up.path.jitter * unit_exp(rng) +
                            up.path.reply_spread * unit_uniform(rng) +
                            (ev.count == 0 ? up.path.first_held : 0.0);
        const std::int64_t at_server = now + std::llround(out * 1e9);
        const double server_offset = up.offset_at(static_cast<double>(at_server) / kNs);
        reply.t2 = ntp_at(truth, at_server, server_offset);
        reply.t3 = ntp_at(truth, at_server + 20'000, server_offset);
        reply.unsynchronized = t >= up.unsynchronized_from;
        reply.kiss = t >= up.kiss_from;
        reply.stratum = up.stratum;
        reply.root_dispersion = up.root_dispersion;
        reply.at = at_server + 20'000 + std::llround(back * 1e9);
        events.push(reply);
        break;
      }
      case 3: {  // the reply arrives (or the wait for it ends)
        velkd::sources::PollOutcome outcome{velkd::sources::PollOutcome::Failed{"timeout"}};
        if (ev.answered) {
          velk_core::NtpHeader h;
          h.version = 4;
          h.mode = 4;
          h.leap = ev.unsynchronized ? 3 : 0;
          h.stratum = ev.unsynchronized ? 16 : ev.stratum;
          h.origin = ev.t1;
          h.receive = ev.t2;
          h.transmit = ev.t3;
          h.reference = ev.t2;
          h.root_dispersion = velk_core::seconds_to_ntp_short(ev.root_dispersion);
          if (ev.kiss) {
            const Upstream& up = sc.upstreams[ev.source];
            h.leap = 3;
            h.stratum = 0;
            h.reference_id = up.kiss_code;
            h.root_dispersion = velk_core::seconds_to_ntp_short(up.kiss_dispersion);
          }
          // Read as the polling task reads it.
          const velk_core::NtpTimestamp t4 = clock->now();
          if (auto judged = velkd::sources::judge_reply(h, ev.t1, ev.t1, t4)) outcome = *judged;
        }
        const auto wait = velkd::sources::record_outcome(*sources[ev.source], outcome, ev.epoch,
                                                         ev.count, timing);
        // The notification ends the loop's wait at once.
        loop.pass();
        after_pass(now);
        if (wait) {
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count() +
                          poll_jitter_ms(rng) * 1'000'000LL;
          events.push(Event{.at = now + ns, .kind = 2, .source = ev.source, .count = ev.count + 1});
        }
        break;
      }
    }

    if (ev.kind == 1 || ev.kind == 3) {
      // An upstream more than 2 ms away from the true time (the others are right) that the pass
      // kept as a survivor.
      const auto selected = status->status().survivors;
      for (std::size_t i = 0; i < sc.upstreams.size(); ++i) {
        if (std::fabs(sc.upstreams[i].offset_at(t)) > 2e-3 && sc.upstreams[i].walk_rate != 0 &&
            std::find(selected.begin(), selected.end(), i) != selected.end()) {
          ++fig.peer_away;
        }
      }
    }
    const auto& d = loop.discipline()->discipline;
    const bool locked = d.state.kind == velk_core::DisciplineState::Locked;
    if (locked && !was_locked && !std::isfinite(fig.lock_time)) {
      fig.lock_time = t;
      fig.freq_err_lock = d.frequency * 1e6 + drift;
    }
    was_locked = locked;
  }
  fig.served_converge = last_served_bad;
  fig.os_converge = last_os_bad;
  fig.served_rms = n10 ? std::sqrt(served_sq / static_cast<double>(n10)) : NAN;
  fig.served_mean = n10 ? served_sum / static_cast<double>(n10) : NAN;
  fig.os_rms = n10 ? std::sqrt(os_sq / static_cast<double>(n10)) : NAN;
  fig.freq_err_end = loop.discipline()->discipline.frequency * 1e6 + drift;
  return fig;
}

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  auto one = [](std::string name, double offset, double drift, Path path = {}) {
    Scenario s{.name = std::move(name), .offset = offset, .drift_ppm = drift};
    s.upstreams[0].path = path;
    return s;
  };
  out.push_back(one("+1ms +15ppm", 0.001, 15));
  out.push_back(one("-1ms -15ppm", -0.001, -15));
  out.push_back(one("0ms +30ppm", 0, 30));
  out.push_back(one("0ms -40ppm", 0, -40));
  out.push_back(one("+50ms +15ppm", 0.05, 15));
  out.push_back(one("-50ms -15ppm", -0.05, -15));
  out.push_back(one("+50ms -50ppm", 0.05, -50));
  out.push_back(one("-120ms +50ppm", -0.12, 50));
  out.push_back(one("+120ms -50ppm", 0.12, -50));
  out.push_back(one("+0.5s +20ppm (step)", 0.5, 20));
  out.push_back(one("-3s -10ppm (step)", -3, -10));
  out.push_back(one("+10ms +20ppm jit100us", 0.01, 20, Path{.jitter = 100e-6}));
  out.push_back(one("-10ms -30ppm jit500us", -0.01, -30, Path{.jitter = 500e-6}));
  out.push_back(one("+5ms +10ppm jit2ms", 0.005, 10, Path{.jitter = 2e-3}));
  out.push_back(one("+5ms +10ppm asym1ms", 0.005, 10, Path{.asymmetry = 1e-3}));
  out.push_back(one("0ms +20ppm 1st reply +3ms", 0, 20, Path{.first_held = 3e-3}));
  {
    Scenario s{.name = "3 src, 1 falseticker", .offset = 0.02, .drift_ppm = -20};
    Upstream good;
    good.path.jitter = 100e-6;
    Upstream wrong = good;
    wrong.offset = 0.03;
    s.upstreams = {good, good, wrong};
    out.push_back(s);
  }
  {
    Scenario s = one("outage 1h at h2, jit100us", 0.01, 25, Path{.jitter = 100e-6});
    s.upstreams[0].outages = {{7200, 10800}};
    out.push_back(s);
  }
  {
    Scenario s = one("wander 0.2ppm/sqrt(h)", 0.002, 10, Path{.jitter = 100e-6});
    s.wander = 0.2;
    out.push_back(s);
  }
  out.push_back(one("+80ms -20ppm", 0.08, -20));
  out.push_back(one("+125ms 0ppm", 0.125, 0));
  out.push_back(one("+10ms +10ppm reply 0-4ms", 0.01, 10, Path{.reply_spread = 4e-3}));
  // Several upstreams polled out of phase (the second and third first polled this many seconds
  // after the first), started before the frequency is known.
  for (const double phase : {1.3, 2.7, 17.0, 40.0}) {
    // Loopback-like paths: delays so short that intervals are narrow.
    Upstream a;
    a.path.delay = 60e-6;
    a.path.jitter = 10e-6;
    a.root_dispersion = 10e-6;
    Upstream b = a;
    b.stratum = 2;
    b.first_poll = phase;
    Upstream c = b;
    c.first_poll = 2 * phase;
    Upstream wrong = b;
    wrong.offset = 0.04;
    wrong.first_poll = 1.5 * phase;
    const auto several = [&](std::string what, std::vector<Upstream> ups) {
      Scenario s{.name = fmt::format("{} ph{:g}s", what, phase), .offset = -0.06, .drift_ppm = 25};
      s.upstreams = std::move(ups);
      out.push_back(std::move(s));
    };
    several("2 agree", {a, b});
    several("3 agree", {a, b, c});
    several("2 + false", {a, b, wrong});
  }
  // The shapes of real networks, on loopback-like paths: a near and a far server; a server that
  // agrees and then walks away (at a lower stratum than the others, and at the same); a system
  // peer that falls silent, answers only RATE, or answers as a server with no source of its own.
  Upstream close;
  close.path.delay = 60e-6;
  close.path.jitter = 10e-6;
  close.root_dispersion = 10e-6;
  close.stratum = 2;
  for (const double each_way : {2e-3, 0.25e-3}) {
    Upstream distant = close;
    distant.path.delay += 2 * each_way;
    distant.offset = 40e-6;
    distant.first_poll = 2.7;
    Scenario s{.name = fmt::format("near+far {:g}ms", each_way * 1e3), .offset = -0.06,
               .drift_ppm = 25};
    s.upstreams = {close, distant};
    out.push_back(s);
  }
  Upstream second = close, third = close;
  second.first_poll = 2.7;
  third.first_poll = 5.4;
  for (const std::uint8_t stratum : {1, 2}) {
    Upstream walker = close;
    walker.stratum = stratum;
    walker.first_poll = 1.3;
    walker.root_dispersion = 250e-6;
    walker.walk_from = 300;
    walker.walk_rate = 20e-6;
    Scenario s{.name = fmt::format("walker, stratum {}", stratum), .offset = -0.06,
               .drift_ppm = 25};
    s.upstreams = {walker, second, third};
    out.push_back(s);
  }
  Upstream peer = close;
  peer.stratum = 1;
  {
    Scenario twin{.name = "peer twin +40ms -10ppm", .offset = 0.04, .drift_ppm = -10};
    twin.upstreams = {peer, second, third};
    Scenario silent = twin;
    silent.name = "silent peer from 8 min";
    silent.upstreams[0].outages = {{480, INFINITY}};
    silent.twin = twin.name;
    silent.fault_at = 480;
    out.push_back(twin);
    out.push_back(silent);
  }
  {
    Scenario twin{.name = "peer twin +15ms -6ppm", .offset = 0.015, .drift_ppm = -6};
    twin.upstreams = {peer, second, third};
    out.push_back(twin);
    Scenario rate = twin;
    rate.name = "RATE peer from 20 s";
    rate.upstreams[0].kiss_from = 20;
    rate.upstreams[0].kiss_code = {'R', 'A', 'T', 'E'};
    rate.twin = twin.name;
    rate.fault_at = 20;
    out.push_back(rate);
    Scenario unsync = rate;
    unsync.name = "unsync peer from 20 s";
    unsync.upstreams[0].kiss_code = {0, 0, 0, 0};
    unsync.upstreams[0].kiss_dispersion = 1.0;
    out.push_back(unsync);
  }
  {
    Scenario s = one("0ppm, always, step", 0.3, 0);
    s.policy = velk_core::StepPolicy::Always;
    out.push_back(s);
  }
  return out;
}

std::string secs(double s) {
  if (!std::isfinite(s)) return "never";
  return fmt::format("{:.0f}", s);
}

}  // namespace

int main(int argc, char** argv) {
  double hours = 6;
  std::uint64_t seed = 1;
  std::string only, trace;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--hours" && i + 1 < argc) hours = std::atof(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--trace" && i + 1 < argc) trace = argv[++i];
    else if (a == "--log" && i + 1 < argc) {
      // Log lines of the engine as the service writes them, e.g. --log velkd::sync=debug.
      auto filter = velk_runtime::log::Filter::parse(argv[++i]);
      if (!filter) return 2;
      velk_runtime::log::install({std::move(*filter), velk_runtime::log::stdout_sink()});
    }
    else {
      std::fprintf(stderr, "usage: discipline_sim [--hours H] [--seed N] [--only NAME] [--trace NAME] [--log FILTER]\n");
      return 2;
    }
  }
  std::printf("%d simulated hours per scenario, seed %llu; errors in microseconds (served = what the"
              " NTP server sends, os = the clock), from minute 10 unless marked\n",
              static_cast<int>(hours), static_cast<unsigned long long>(seed));
  std::printf("%-28s %9s %9s %10s %10s %9s %10s %10s %10s %8s %9s %9s %8s %9s %8s %5s\n",
              "scenario", "conv_srv", "conv_os", "srv_max3m", "srv_max", "srv_mean", "srv_rms",
              "os_max", "os_rms", "lock_s", "df_lock", "df_end", "unsync_s", "rdisp_max",
              "os_twin", "away");
  const std::vector<Scenario> all = scenarios();
  std::vector<std::optional<Figures>> done(all.size());
  std::function<const Figures&(std::size_t)> figures_of = [&](std::size_t i) -> const Figures& {
    if (!done[i]) {
      const Scenario& sc = all[i];
      const Figures* twin = nullptr;
      for (std::size_t j = 0; j < all.size(); ++j) {
        if (!sc.twin.empty() && all[j].name == sc.twin) twin = &figures_of(j);
      }
      done[i] = run(sc, hours, seed, !trace.empty() && sc.name.find(trace) != std::string::npos,
                    twin);
    }
    return *done[i];
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Scenario& sc = all[i];
    if (!only.empty() && sc.name.find(only) == std::string::npos) continue;
    const Figures& f = figures_of(i);
    const bool walks = std::any_of(sc.upstreams.begin(), sc.upstreams.end(),
                                   [](const Upstream& u) { return u.walk_rate != 0; });
    std::printf("%-28s %9s %9s %10.0f %10.0f %+9.1f %10.1f %10.0f %10.1f %8s %+9.3f %+9.3f %8.2f %9.0f"
                " %8s %5s\n",
                sc.name.c_str(), secs(f.served_converge).c_str(), secs(f.os_converge).c_str(),
                f.served_max_after3 * 1e6, f.served_max_after10 * 1e6, f.served_mean * 1e6,
                f.served_rms * 1e6, f.os_max * 1e6, f.os_rms * 1e6, secs(f.lock_time).c_str(),
                f.freq_err_lock, f.freq_err_end, f.unsync_after_sync, f.root_disp_max * 1e6,
                std::isnan(f.os_twin) ? "-" : fmt::format("{:.0f}", f.os_twin * 1e6).c_str(),
                walks ? fmt::format("{}", f.peer_away).c_str() : "-");
  }
  return 0;
}
