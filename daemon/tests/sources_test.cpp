#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "config/asio_address.hpp"
#include "daemon/server.hpp"
#include "daemon/sources.hpp"
#include "daemon/tests/upstream.hpp"
#include "nts/cookie.hpp"
#include "platform/os.hpp"
#include "platform/time.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/async_fixture.hpp"

namespace velkd {
namespace {

using namespace std::chrono_literals;
using velk_config::SocketAddr;
using velk_config::SourceConfig;
using velk_config::SourceType;
using velk_runtime::awaitable;

SocketAddr sa(std::string_view text) { return *SocketAddr::parse(text); }

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string_view text;
    std::optional<HostPort> want;
  };
  const Case cases[] = {
      {"ntp.example", HostPort{"ntp.example", 4460}},
      {"ntp.example:4461", HostPort{"ntp.example", 4461}},
      {"2001:db8::1", HostPort{"2001:db8::1", 4460}},
      {"[2001:db8::1]", HostPort{"2001:db8::1", 4460}},
      {"[2001:db8::1]:4461", HostPort{"2001:db8::1", 4461}},
      {"192.0.2.7", HostPort{"192.0.2.7", 4460}},
      {"host:+80", HostPort{"host", 80}},
      // A port that does not parse is taken for part of the host, and the default is added.
      {"host:99999", HostPort{"host:99999", 4460}},
      {"host:-1", HostPort{"host:-1", 4460}},
      {" Time.Example ", HostPort{" Time.Example ", 4460}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text, 4460), c.want) << c.text;
  // Trimming removes every kind of white space (here a no-break space and a tab) but keeps case.
  EXPECT_EQ(split_host_port_trimmed(" Time.Example ", 4460), (HostPort{"Time.Example", 4460}));
  EXPECT_EQ(split_host_port_trimmed("\xC2\xA0\tTime.Example:4461\xE3\x80\x80", 4460),
            (HostPort{"Time.Example", 4461}));
}

TEST(SourceSetup, RetryScheduleFitsTheWindow) {
  using S = std::vector<std::chrono::seconds>;
  EXPECT_EQ(sources::retry_schedule(0s), S{});
  EXPECT_EQ(sources::retry_schedule(1s), S{});
  EXPECT_EQ(sources::retry_schedule(2s), S{2s});
  // A wait that ends exactly at the deadline is still made.
  EXPECT_EQ(sources::retry_schedule(60s), (S{2s, 4s, 8s, 16s, 30s}));
  EXPECT_EQ(sources::retry_schedule(89s), (S{2s, 4s, 8s, 16s, 30s}));
  EXPECT_EQ(sources::retry_schedule(180s), (S{2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 30s}));
}

// Set-up with scripted look-ups in simulated time: the retry sleeps move a manual clock.
struct SetupFixture {
  velk_platform::ManualTimeSource time{velk_platform::WallTime{std::chrono::seconds(1'700'000'000)}};
  velk_platform::ScopedTimeSource scoped{time};
  testing::LogCapture logs;
  std::map<std::string, std::vector<SocketAddr>> names;
  std::vector<std::string> lookups;
  std::vector<double> sleeps_at;  // seconds since start when each sleep began

  std::vector<SharedSource> run(std::vector<SourceConfig> entries, std::chrono::seconds window) {
    sources::SetupHooks hooks;
    hooks.lookup = [this](std::string text)
        -> awaitable<std::expected<std::vector<SocketAddr>, std::string>> {
      return lookup(this, std::move(text));
    };
    hooks.sleep = [this](velk_runtime::Duration d) -> awaitable<void> { return sleep(this, d); };
    start_ = time.mono_now();
    velk_runtime::asio::io_context io;
    return velk_runtime::testing::run(io, sources::setup_sources(std::move(entries), window, hooks));
  }

private:
  static awaitable<std::expected<std::vector<SocketAddr>, std::string>> lookup(SetupFixture* f,
                                                                              std::string text) {
    f->lookups.push_back(text);
    const auto it = f->names.find(text);
    if (it == f->names.end()) co_return std::unexpected(std::string("no such host"));
    co_return it->second;
  }
  static awaitable<void> sleep(SetupFixture* f, velk_runtime::Duration d) {
    f->sleeps_at.push_back(std::chrono::duration<double>(f->time.mono_now() - f->start_).count());
    f->time.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    co_return;
  }
  velk_platform::MonoTime start_;
};

SourceConfig plain(std::string address, SourceType type = SourceType::Server,
                   std::uint8_t max_servers = 4) {
  SourceConfig c;
  c.type = type;
  c.address = std::move(address);
  c.max_servers = max_servers;
  return c;
}

TEST(SourceSetup, PoolsExpandWithoutDuplicates) {
  SetupFixture f;
  f.names["pool.example:123"] = {sa("192.0.2.1:123"), sa("192.0.2.2:123"), sa("192.0.2.3:123"),
                                 sa("192.0.2.4:123"), sa("192.0.2.5:123"), sa("192.0.2.6:123")};
  // Same IP as a pool member, other port: no second source.
  f.names["dup.example:123"] = {sa("192.0.2.2:1123")};
  // First address taken: the next one is used.
  f.names["next.example:123"] = {sa("192.0.2.1:123"), sa("198.51.100.9:123")};
  f.names["one.example:123"] = {sa("203.0.113.1:123"), sa("203.0.113.2:123")};
  const auto result =
      f.run({plain("pool.example", SourceType::Pool, 4), plain("dup.example"),
             plain("next.example"), plain("one.example", SourceType::Pool, 0),
             plain("192.0.2.77:5123")},
            0s);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : result) got.emplace_back(s->name, s->address.to_string());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pool.example", "192.0.2.1:123"},   {"pool.example", "192.0.2.2:123"},
      {"pool.example", "192.0.2.3:123"},   {"pool.example", "192.0.2.4:123"},
      {"next.example", "198.51.100.9:123"}, {"one.example", "203.0.113.1:123"},
  };
  EXPECT_EQ(got, want);
  // The socket address text is looked up as it stands (and fails here: not in the script).
  EXPECT_EQ(f.lookups.back(), "192.0.2.77:5123");
  EXPECT_EQ(f.logs.count({"WARN", "could not resolve source", "192.0.2.77:5123"}), 1u);
  // Without a retry window: no retry and no give-up warning; the duplicate is dropped silently.
  EXPECT_EQ(f.logs.count({"retrying"}), 0u);
  EXPECT_EQ(f.logs.count({"giving up"}), 0u);
  EXPECT_EQ(f.logs.count({"dup.example"}), 0u);
  EXPECT_EQ(f.logs.count({"INFO", "added source", "pool.example"}), 4u);
}

TEST(SourceSetup, UnresolvableSourceRetriesThenGivesUp) {
  SetupFixture f;
  f.names["good.example:123"] = {sa("192.0.2.1:123")};
  const auto result = f.run({plain("good.example"), plain("missing.example")}, 60s);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]->name, "good.example");
  // Passes at 0, 2, 6, 14, 30 and 60 s; the next wait (30 s) would end after the deadline.
  EXPECT_EQ(f.sleeps_at, (std::vector<double>{0, 2, 6, 14, 30}));
  EXPECT_EQ(f.lookups.size(), 7u);  // good once, missing on six passes
  for (const int delay : {2, 4, 8, 16, 30}) {
    EXPECT_EQ(f.logs.count({"INFO", "some sources are not reachable yet; retrying", "unresolved=1",
                            fmt::format("retry_in_s={}", delay)}),
              1u)
        << delay << "\n" << f.logs.dump();
  }
  EXPECT_EQ(f.logs.count({"WARN", "giving up on this source for now", "missing.example"}), 1u);
  EXPECT_EQ(f.logs.count({"WARN", "could not resolve source", "missing.example"}), 6u);
}

TEST(SourcePolling, KissCodeText) {
  EXPECT_EQ(sources::kiss_code_text({'R', 'A', 'T', 'E'}), "RATE");
  EXPECT_EQ(sources::kiss_code_text({'A', 0xFF, 'C', 0xC3}), "A\xEF\xBF\xBD" "C\xEF\xBF\xBD");
}

// How a reply is read. The known kiss codes keep their meaning whatever the leap indicator (a
// kiss carries leap 3); any other code with leap 3, and the all-zero code of a server with no
// source of its own (chronyd answers so), say the server is unsynchronized, like leap 3 or
// stratum 16 do, while other unknown codes are plain failures.
TEST(SourcePolling, JudgeReplyReadsKissCodesAndUnsynchronizedAnswers) {
  using O = sources::PollOutcome;
  enum Kind { Sample, Rate, Denied, Failed, Unsynchronized };
  struct Case {
    const char* name;
    std::uint8_t leap, stratum;
    velk_core::ReferenceId id;
    Kind kind;
    std::string why = "";
  };
  const Case cases[] = {
      {"synchronized", 0, 2, {'G', 'P', 'S', 0}, Sample},
      {"RATE", 3, 0, {'R', 'A', 'T', 'E'}, Rate},
      {"DENY", 3, 0, {'D', 'E', 'N', 'Y'}, Denied},
      {"RSTR with leap 0", 0, 0, {'R', 'S', 'T', 'R'}, Denied},
      {"INIT", 3, 0, {'I', 'N', 'I', 'T'}, Unsynchronized, "kiss code INIT"},
      {"ACST with leap 3", 3, 0, {'A', 'C', 'S', 'T'}, Unsynchronized, "kiss code ACST"},
      {"zero code, leap 3", 3, 0, {0, 0, 0, 0}, Unsynchronized, "kiss code " + std::string(4, '\0')},
      {"zero code, leap 0", 0, 0, {0, 0, 0, 0}, Unsynchronized, "kiss code " + std::string(4, '\0')},
      {"ACST with leap 0", 0, 0, {'A', 'C', 'S', 'T'}, Failed, "kiss code ACST"},
      {"stratum 16", 0, 16, {}, Unsynchronized, "Unsynchronized"},
      {"leap 3", 3, 2, {'G', 'P', 'S', 0}, Unsynchronized, "Unsynchronized"},
  };
  const velk_core::NtpTimestamp t1 = 0xE000000000000000ULL;
  for (const Case& c : cases) {
    velk_core::NtpHeader h;
    h.version = 4;
    h.mode = 4;
    h.leap = c.leap;
    h.stratum = c.stratum;
    h.reference_id = c.id;
    h.origin = t1;
    h.receive = h.transmit = t1 + 1000;
    const auto o = sources::judge_reply(h, t1, t1, t1 + 2000);
    ASSERT_TRUE(o.has_value()) << c.name;
    const auto* failed = std::get_if<O::Failed>(&o->value);
    switch (c.kind) {
      case Sample: EXPECT_TRUE(std::holds_alternative<O::Sample>(o->value)) << c.name; break;
      case Rate: EXPECT_TRUE(std::holds_alternative<O::RateLimited>(o->value)) << c.name; break;
      case Denied: EXPECT_TRUE(std::holds_alternative<O::Denied>(o->value)) << c.name; break;
      case Failed:
      case Unsynchronized:
        ASSERT_NE(failed, nullptr) << c.name;
        EXPECT_EQ(failed->unsynchronized, c.kind == Unsynchronized) << c.name;
        EXPECT_EQ(failed->why, c.why) << c.name;
        break;
    }
  }
  // Not an answer to our request: ignored.
  velk_core::NtpHeader other;
  other.mode = 4;
  other.origin = t1 + 1;
  EXPECT_FALSE(sources::judge_reply(other, t1, t1, t1 + 2000).has_value());
}

TEST(SourcePolling, RecordingOutcomes) {
  using O = sources::PollOutcome;
  SourceState s("src", sa("192.0.2.1:123"));
  const velk_core::Sample sample{0.01, 0.002, 0, 0, {}, 2, 0};

  // The first three waits are 2 s, later ones the poll interval.
  EXPECT_EQ(sources::record_outcome(s, O{O::Sample{sample}}, 0, 0), std::optional(velk_runtime::Duration(2s)));
  EXPECT_EQ(sources::record_outcome(s, O{O::RateLimited{}}, 0, 1), std::optional(velk_runtime::Duration(2s)));
  EXPECT_EQ(sources::record_outcome(s, O{O::Failed{"timeout"}}, 0, 3), std::optional(velk_runtime::Duration(128s)));
  auto st = s.status();
  EXPECT_EQ(st.reach, 0b100);
  EXPECT_EQ(st.filter.size(), 1u);
  EXPECT_TRUE(st.last_sample_at.has_value());
  EXPECT_EQ(st.poll, 128u);

  // A sample whose poll began before a clock step counts for reach but is not kept.
  s.with_status([](SourceStatus& x) { x.epoch = 1; });
  sources::record_outcome(s, O{O::Sample{sample}}, 0, 4);
  st = s.status();
  EXPECT_EQ(st.reach, 0b1001);
  EXPECT_EQ(st.filter.size(), 1u);

  // RATE backs off up to 1024 s.
  for (int i = 0; i < 5; ++i) sources::record_outcome(s, O{O::RateLimited{}}, 1, 5);
  EXPECT_EQ(s.status().poll, 1024u);

  // A denial ends polling for good.
  EXPECT_EQ(sources::record_outcome(s, O{O::Denied{"DENY"}}, 1, 6), std::nullopt);
  EXPECT_TRUE(s.status().denied);
  EXPECT_EQ(s.status().reach & 1, 0);
}

// Polls one fake upstream with short durations until the task ends or `run_for` passes, or,
// with `until`, until a wake-up of the notification finds `until()` true (`reached`). The
// notification keeps one pending wake-up, so `notifies` counts wake-ups, not poll outcomes. Each
// wait runs to the end of `run_for`: a wait cut short by a timer of its own can take a wake-up
// with it as it is cancelled.
struct PollRun {
  SharedSource source;
  int notifies = 0;
  bool reached = false;
};

PollRun poll_upstream(testing::FakeUpstream& upstream, std::chrono::milliseconds run_for,
                      std::chrono::milliseconds reply_timeout = 300ms,
                      std::function<bool(const SourceState&)> until = {}) {
  PollRun out{std::make_shared<SourceState>("fake", upstream.address())};
  velk_runtime::asio::io_context io;
  sources::PollTiming timing;
  timing.first_interval = 100ms;
  timing.reply_timeout = reply_timeout;
  timing.jitter = false;
  velk_runtime::testing::run(
      io, [](PollRun* r, sources::PollTiming t, std::chrono::milliseconds limit,
             std::function<bool(const SourceState&)> done) -> awaitable<void> {
        auto ex = co_await velk_runtime::asio::this_coro::executor;
        auto notify = std::make_shared<velk_runtime::Notify>(ex);
        auto task = velk_runtime::spawn(ex, sources::poll_source(r->source, notify, t), "poller");
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!task.finished()) {
          const auto left = end - std::chrono::steady_clock::now();
          if (left <= velk_runtime::Duration::zero()) break;
          if (!co_await velk_runtime::with_timeout(left, notify->wait())) break;
          ++r->notifies;
          if (done && done(*r->source)) {
            r->reached = true;
            break;
          }
        }
        co_await task.abort_and_join();
      }(&out, timing, run_for, std::move(until)));
  return out;
}

TEST(SourcePolling, DenyStopsPolling) {
  testing::LogCapture logs;
  testing::FakeUpstream upstream({.kiss = "DENY"});
  const auto r = poll_upstream(upstream, 1000ms);
  EXPECT_EQ(upstream.requests(), 1);
  const auto st = r.source->status();
  EXPECT_TRUE(st.denied);
  EXPECT_EQ(st.reach, 0);
  EXPECT_EQ(r.notifies, 1);
  EXPECT_EQ(logs.count({"WARN", "velkd::sources", "source refused service; no longer polling it",
                        "code=\"DENY\""}),
            1u)
      << logs.dump();
}

// Each poll's outcome is recorded before the synchronization loop is woken, so a wake-up finds
// the samples in the filter: the waits end on what they check, however slow the machine.
TEST(SourcePolling, SamplesAndOtherKissCodes) {
  {
    testing::FakeUpstream upstream({.offset = 0.25, .stratum = 2});
    const auto r = poll_upstream(upstream, 10s, 300ms, [](const SourceState& s) {
      return s.status().filter.size() >= 3;
    });
    ASSERT_TRUE(r.reached);
    const auto st = r.source->status();
    EXPECT_EQ(st.reach & 0b111, 0b111);
    EXPECT_NEAR(st.filter.best()->offset, 0.25, 0.02);
    EXPECT_EQ(st.filter.best()->stratum, 2);
  }
  {
    testing::LogCapture logs("velkd::sources=debug");
    testing::FakeUpstream upstream({.kiss = "ACST"});
    const auto r = poll_upstream(upstream, 10s, 300ms, [&](const SourceState&) {
      return logs.count({"DEBUG", "poll failed", "why=\"kiss code ACST\""}) >= 2;
    });
    EXPECT_TRUE(r.reached) << logs.dump();  // still polled after the first kiss
    EXPECT_GE(upstream.requests(), 2);
    EXPECT_FALSE(r.source->status().denied);
  }
}

// A datagram whose origin is not our request's is ignored whatever its mode: the real reply
// after it still gives a sample, and alone it ends in a timeout.
TEST(SourcePolling, ForgedOriginIsIgnored) {
  for (const std::uint8_t mode : {3, 4}) {
    testing::FakeUpstream upstream({.offset = -0.1, .forged_first = true, .forged_mode = mode});
    const auto r = poll_upstream(upstream, 150ms);
    const auto st = r.source->status();
    ASSERT_GE(st.filter.size(), 1u) << int(mode);
    EXPECT_NEAR(st.filter.best()->offset, -0.1, 0.02);
  }
  testing::LogCapture logs("velkd::sources=debug");
  testing::FakeUpstream upstream({.forged_only = true, .forged_mode = 3});
  const auto r = poll_upstream(upstream, 300ms, 200ms);
  EXPECT_EQ(r.source->status().reach, 0);
  EXPECT_GE(logs.count({"poll failed", "why=\"timeout\""}), 1u) << logs.dump();
}

// NTS polling against the engine's own NTP server with NTS: a session keyed under the server's
// cookie keys gets authenticated samples and a refilled jar; cookies of unknown keys get a NAK,
// which clears the session, and the next poll's renewal failure is reported.
struct NtsPollRun {
  SharedSource source;
  std::size_t cookies_after_first = 0;
};

NtsPollRun poll_nts(bool known_cookie, std::chrono::milliseconds run_for) {
  velk_runtime::asio::io_context io;
  auto ctx = std::make_shared<NtpServerContext>();
  ctx->system = std::make_shared<SystemStateLock>(SystemState::initial(true, 3));
  ctx->status = std::make_shared<StatusStore>("serve-only");
  ctx->clients = std::make_shared<ClientTable>();
  ctx->cookie_keys = velk_nts::CookieKeys::generate_shared();
  auto server_socket = velk_runtime::bind_udp(
      io.get_executor(),
      velk_runtime::udp::endpoint(velk_runtime::asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(server_socket.has_value());
  const auto server_addr = velk_config::from_endpoint(server_socket->local_endpoint());

  velk_nts::NtsSession session;
  velk_platform::random_bytes(session.c2s);
  velk_platform::random_bytes(session.s2c);
  const auto issuer = known_cookie ? ctx->cookie_keys : velk_nts::CookieKeys::generate_shared();
  const auto cookie = velk_nts::seal_cookie(*issuer, session.c2s, session.s2c);
  session.cookies.emplace_back(cookie.begin(), cookie.end());

  NtsPollRun out{std::make_shared<SourceState>("127.0.0.1", server_addr)};
  auto tls = velk_nts::nts_tls_client_config(std::nullopt);
  EXPECT_TRUE(tls.has_value());
  // The NTS-KE port is closed, so a renewal fails at once.
  out.source->nts.emplace("127.0.0.1", *tls, std::move(session), testing::free_udp_port());

  sources::PollTiming timing;
  timing.first_interval = 100ms;
  timing.reply_timeout = 300ms;
  timing.jitter = false;
  velk_runtime::testing::run(
      io,
      [](NtsPollRun* r, velk_runtime::udp::socket sock, std::shared_ptr<NtpServerContext> c,
         sources::PollTiming t, std::chrono::milliseconds limit) -> awaitable<void> {
        auto ex = co_await velk_runtime::asio::this_coro::executor;
        auto server = velk_runtime::spawn(ex, serve_ntp(std::move(sock), c), "server");
        auto notify = std::make_shared<velk_runtime::Notify>(ex);
        auto poller = velk_runtime::spawn(ex, sources::poll_source(r->source, notify, t), "poller");
        co_await notify->wait();
        r->cookies_after_first = r->source->nts->with_session(
            [](std::optional<velk_nts::NtsSession>& s) { return s ? s->cookies.size() : 0; });
        co_await velk_runtime::sleep_for(limit);
        co_await poller.abort_and_join();
        co_await server.abort_and_join();
      }(&out, std::move(*server_socket), ctx, timing, run_for));
  return out;
}

TEST(SourcePolling, NtsSamplesRefillTheJar) {
  const auto r = poll_nts(true, 250ms);
  EXPECT_EQ(r.cookies_after_first, 8u);
  const auto st = r.source->status();
  EXPECT_GE(st.filter.size(), 2u);
  EXPECT_EQ(st.filter.best()->stratum, 3);
}

TEST(SourcePolling, NtsNakClearsTheSessionAndRenews) {
  testing::LogCapture logs;
  const auto r = poll_nts(false, 150ms);
  EXPECT_EQ(r.cookies_after_first, 0u);
  EXPECT_EQ(r.source->status().filter.size(), 0u);
  EXPECT_EQ(logs.count({"WARN", "NTS problem", "why=\"server sent NTSN; will redo NTS-KE\""}), 1u)
      << logs.dump();
  EXPECT_GE(logs.count({"WARN", "NTS problem", "why=\"NTS-KE with 127.0.0.1: "}), 1u) << logs.dump();
}

}  // namespace
}  // namespace velkd
