/*
 * Exercises the NTP server over real loopback sockets: requests go in as raw datagrams, and the
 * replies, the shared counters and the client table are checked against each other. For the
 * single-reader tests, the fixture binds the socket, fills in the context and runs the server task
 * and the client coroutine on one io_context, stopping the server before the test reads its
 * counters. The crew tests instead put the main reader and its helpers on threads of their own, so
 * their steps are ordered by polling, promises and joins. One test needs no socket and builds a
 * reply directly under a manual clock.
 */
#include <array>
#include <chrono>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "daemon/server.hpp"
#include "nts/packet.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"
#include "runtime/time.hpp"
#include "runtime/tests/async_fixture.hpp"
#include "runtime/tests/receive_stamps.hpp"

namespace velkd {
namespace {

using namespace std::chrono_literals;
using velk_runtime::asio::ip::address;
using velk_runtime::awaitable;
using velk_runtime::udp;

// A running NTP server task on an ephemeral loopback port, and a client socket.
struct ServerFixture {
  // Declared before the socket so that it is destroyed after it; the socket is bound to this
  // context's executor.
  velk_runtime::asio::io_context io;
  std::shared_ptr<NtpServerContext> ctx = std::make_shared<NtpServerContext>();
  udp::endpoint server_ep;
  std::optional<udp::socket> server_socket;

  // A rate of 0 leaves `limiter` null, which turns limiting off. The other context fields can
  // still be changed between construction and `run`.
  explicit ServerFixture(const char* loopback = "127.0.0.1", double per_second = 8.0,
                         std::uint32_t burst = 16, bool local_clock = false) {
    ctx->server.rate_limit.per_second = per_second;
    ctx->server.rate_limit.burst = burst;
    if (per_second > 0) ctx->limiter = std::make_unique<RateLimiter>(per_second, burst);
    // The 10 is the stratum served from the local clock. With `local_clock` false the state starts
    // unsynchronized and replies carry stratum 16 instead.
    ctx->system = std::make_shared<SystemStateLock>(SystemState::initial(local_clock, 10));
    ctx->status = std::make_shared<StatusStore>("serve-only");
    ctx->clients = std::make_shared<ClientTable>();
    // Port 0 lets the system pick a free port, so tests can run side by side. The socket is bound
    // here, before the server task exists, so a datagram sent early waits in its queue.
    auto s = velk_runtime::bind_udp(io.get_executor(), udp::endpoint(velk_runtime::asio::ip::make_address(loopback), 0));
    EXPECT_TRUE(s.has_value());
    server_ep = s->local_endpoint();
    server_socket.emplace(std::move(*s));
  }

  // Starts the server, runs `body` with a connected client socket, then stops the server.
  template <class F>
  void run(F body) {
    // The lambda captures nothing and takes its state as parameters, which live in the coroutine
    // frame. `b` stays in that frame while its own coroutine is suspended, so what a lambda body
    // captured remains valid across its awaits.
    velk_runtime::testing::run(io, [](ServerFixture& f, F b) -> awaitable<void> {
      auto ex = co_await velk_runtime::asio::this_coro::executor;
      // The socket is moved out of the fixture, so `run` works once per fixture.
      auto task = velk_runtime::spawn(ex, serve_ntp(std::move(*f.server_socket), f.ctx), "ntp");
      auto client = velk_runtime::connect_udp(ex, f.server_ep);
      co_await b(*client);
      // Joining before `run` returns means the server no longer touches the counters or the client
      // table when the test inspects them.
      co_await task.abort_and_join();
    }(*this, std::move(body)));
  }
  ServerCounters& counters() { return ctx->status->counters(); }
};

// Builds a 48-byte client header with the given fields, followed by `extra` zero bytes. The
// defaults make a valid request; tests change one argument to make it invalid or oversized.
std::vector<std::uint8_t> request(std::uint8_t version = 4, std::uint8_t mode = 3, std::int8_t poll = 6,
                                  std::size_t extra = 0) {
  // This transmit timestamp is the request's identity: the server must return it as the reply's
  // origin.
  auto h = velk_core::NtpHeader::client_request(0x1122334455667788ULL);
  h.version = version;
  h.mode = mode;
  h.poll = poll;
  const auto b = h.serialize();
  std::vector<std::uint8_t> out(b.begin(), b.end());
  out.resize(out.size() + extra, 0);
  return out;
}

// Sends `datagram` and waits up to `wait` for one reply, as bytes.
awaitable<std::optional<std::vector<std::uint8_t>>> exchange_bytes(
    udp::socket& client, std::vector<std::uint8_t> datagram,
    std::chrono::milliseconds wait = 300ms) {
  client.send(velk_runtime::asio::buffer(datagram));
  std::array<std::uint8_t, 2049> buf{};
  auto got = co_await velk_runtime::with_timeout(wait, velk_runtime::receive(client, buf, 2048));
  // The outer result is empty on a timeout and the inner one on a failed receive. Both become
  // nullopt, so callers see only "no reply".
  if (!got || !*got) co_return std::nullopt;
  co_return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>((**got).size));
}

// The same, with the reply's header.
awaitable<std::optional<velk_core::NtpHeader>> exchange(udp::socket& client,
                                                        std::vector<std::uint8_t> datagram,
                                                        std::chrono::milliseconds wait = 300ms) {
  auto bytes = co_await exchange_bytes(client, std::move(datagram), wait);
  // No reply and a reply that does not parse both give nullopt, so a test that expects silence
  // through this function does not tell the two apart.
  if (!bytes) co_return std::nullopt;
  auto h = velk_core::NtpHeader::parse(*bytes);
  if (!h) co_return std::nullopt;
  co_return *h;
}

TEST(NtpServer, UnsynchronizedReplyEchoesVersionPollAndTransmit) {
  ServerFixture f;
  f.run([&](udp::socket& client) -> awaitable<void> {
    auto r = co_await exchange(client, request(3, 3, 10));
    EXPECT_TRUE(r.has_value());
    // ASSERT macros contain a plain `return`, which a coroutine does not allow. Hence the EXPECT
    // followed by an explicit `co_return` before the value is dereferenced.
    if (!r) co_return;
    EXPECT_EQ(r->version, 3);
    EXPECT_EQ(r->poll, 10);
    EXPECT_EQ(r->mode, 4);
    EXPECT_EQ(r->stratum, 16);
    EXPECT_EQ(r->leap, 3);
    EXPECT_EQ(r->reference_id, (velk_core::ReferenceId{'I', 'N', 'I', 'T'}));
    // Root dispersion is 16.16 fixed point: 0x00100000 / 65536 = 16 seconds.
    EXPECT_EQ(r->root_dispersion, 0x00100000u);
    EXPECT_EQ(r->root_delay, 0u);
    EXPECT_EQ(r->reference, 0u);
    EXPECT_EQ(r->origin, 0x1122334455667788ULL);
    EXPECT_EQ(r->precision, -20);
    // `ntp_diff(a, b)` is a minus b, so this says that the request was received no later than the
    // reply was sent.
    EXPECT_LE(velk_core::ntp_diff(r->receive, r->transmit), 0.0);
  });
  EXPECT_EQ(f.counters().answered, 1u);
  auto [total, rows] = f.ctx->clients->snapshot(10);
  ASSERT_EQ(total, 1u);
  EXPECT_EQ(rows[0].version, 3);
  EXPECT_EQ(rows[0].requests, 1u);
}

TEST(NtpServer, LocalClockReply) {
  ServerFixture f("127.0.0.1", 8.0, 16, true);
  f.run([&](udp::socket& client) -> awaitable<void> {
    auto r = co_await exchange(client, request());
    EXPECT_TRUE(r.has_value());
    if (!r) co_return;
    EXPECT_EQ(r->stratum, 10);
    EXPECT_EQ(r->leap, 0);
    EXPECT_EQ(r->reference_id, (velk_core::ReferenceId{'L', 'O', 'C', 'L'}));
    // In 16.16 fixed point 65 / 65536 is just under 1 ms: 0.001 * 65536 = 65.536, cut to 65.
    EXPECT_EQ(r->root_dispersion, 65u);
    EXPECT_NE(r->reference, 0u);
  });
}

TEST(NtpServer, InvalidRequestsAreDroppedAndCounted) {
  ServerFixture f;
  f.run([&](udp::socket& client) -> awaitable<void> {
    auto short_one = request();
    // One byte short of the 48-byte header.
    short_one.resize(47);
    for (auto d : {short_one, request(5), request(4, 1), request(4, 4), request(0)}) {
      // Silence can only be shown by waiting it out, so a short wait is passed to keep the six
      // dropped requests from taking 300 ms each.
      EXPECT_FALSE((co_await exchange(client, d, 100ms)).has_value());
    }
    // A datagram longer than 2048 bytes is never processed.
    EXPECT_FALSE((co_await exchange(client, request(4, 3, 6, 2001), 100ms)).has_value());
    // Without NTS keys a longer request is answered as plain NTP.
    auto r = co_await exchange(client, request(4, 3, 6, 64));
    EXPECT_TRUE(r.has_value());
  });
  // The 47-byte request, version 5, mode 1, mode 4 and version 0 make five. The oversized
  // datagram, 48 + 2001 = 2049 bytes, is dropped without being counted here.
  EXPECT_EQ(f.counters().invalid, 5u);
  EXPECT_EQ(f.counters().answered, 1u);
}

TEST(NtpServer, BurstThenOneRateKissThenSilence) {
  ServerFixture f;
  f.run([&](udp::socket& client) -> awaitable<void> {
    // Twenty requests in the same instant, then every reply that comes.
    for (int i = 0; i < 20; ++i) client.send(velk_runtime::asio::buffer(request()));
    int answers = 0, kisses = 0;
    std::array<std::uint8_t, 2049> buf{};
    // Reads until 100 ms pass without a reply rather than for a fixed number, so a surplus answer
    // or a second kiss would be counted too.
    for (;;) {
      auto got = co_await velk_runtime::with_timeout(100ms, velk_runtime::receive(client, buf, 2048));
      if (!got || !*got) break;
      auto r = velk_core::NtpHeader::parse(std::span<const std::uint8_t>(buf.data(), (**got).size));
      EXPECT_TRUE(r.has_value());
      if (!r) break;
      // Stratum 0 marks a kiss-o'-death packet, whose reference id holds the code. It still echoes
      // the origin, so the client can match it to its request, but carries no server times.
      if (r->stratum == 0) {
        ++kisses;
        EXPECT_EQ((**got).size, 48u);
        EXPECT_EQ(r->reference_id, (velk_core::ReferenceId{'R', 'A', 'T', 'E'}));
        EXPECT_EQ(r->leap, 3);
        EXPECT_EQ(r->origin, 0x1122334455667788ULL);
        EXPECT_EQ(r->receive, 0u);
        EXPECT_EQ(r->transmit, 0u);
      } else {
        ++answers;
      }
    }
    // The burst of 16 covers the first 16 requests, the 17th gets the kiss and the last 3 are
    // dropped. A token returns every 1/8 s, so the counts rely on the twenty being handled in less
    // than 125 ms.
    EXPECT_EQ(answers, 16);
    EXPECT_EQ(kisses, 1);
  });
  const auto& c = f.counters();
  EXPECT_EQ(c.answered, 16u);
  EXPECT_EQ(c.rate_kod, 1u);
  EXPECT_EQ(c.rate_dropped, 3u);
  auto [total, rows] = f.ctx->clients->snapshot(10);
  ASSERT_EQ(total, 1u);
  // `limited` takes in both the kiss and the silent drops, 1 + 3 = 4, while `requests` counts only
  // the 16 that were answered.
  EXPECT_EQ(rows[0].limited, 4u);
  EXPECT_EQ(rows[0].requests, 16u);
}

TEST(NtpServer, DeniedPeerIsDroppedAndCounted) {
  ServerFixture f;
  // Set before `run`, while no server task is reading the context. The range covers the client's
  // own address, 127.0.0.1.
  f.ctx->server.deny.push_back(*velk_config::IpNet::from_str("127.0.0.0/8"));
  f.run([&](udp::socket& client) -> awaitable<void> {
    EXPECT_FALSE((co_await exchange(client, request(), 150ms)).has_value());
  });
  EXPECT_EQ(f.counters().access_denied, 1u);
  // A denied peer leaves no row in the client table.
  EXPECT_EQ(f.ctx->clients->snapshot(10).first, 0u);
}

TEST(NtpServer, Ipv6Loopback) {
  ServerFixture f("::1", 0.0);
  EXPECT_EQ(f.ctx->limiter, nullptr);
  f.run([&](udp::socket& client) -> awaitable<void> {
    // Twenty is more than the default burst of 16, so the loop would fail if a limiter were still
    // in force.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE((co_await exchange(client, request())).has_value());
  });
  EXPECT_EQ(f.counters().answered, 20u);
}

// A client session holding `n` cookies sealed by the server's current key.
velk_nts::NtsSession session_for(const velk_nts::CookieKeysLock& keys, std::size_t n) {
  velk_nts::NtsSession s;
  velk_platform::random_bytes(s.c2s);
  velk_platform::random_bytes(s.s2c);
  for (std::size_t i = 0; i < n; ++i) {
    // Every cookie seals the same key pair under the server's keys, so the server can recover the
    // session's keys from whichever cookie a request carries.
    const auto c = velk_nts::seal_cookie(keys, s.c2s, s.s2c);
    s.cookies.emplace_back(c.begin(), c.end());
  }
  return s;
}

TEST(NtpServer, NtsRequestsAreAnsweredAuthenticatedOrNakedOrDropped) {
  ServerFixture f;
  // Having cookie keys is what makes the server look for NTS; the fixture leaves them unset, and
  // requests are then treated as plain NTP.
  f.ctx->cookie_keys = velk_nts::CookieKeys::generate_shared();
  auto& keys = *f.ctx->cookie_keys;
  f.run([&](udp::socket& client) -> awaitable<void> {
    const auto header = velk_core::NtpHeader::client_request(0x0102030405060708ULL);

    // A good request: an authenticated reply with fresh cookies into the jar.
    auto session = session_for(keys, 2);
    auto req = velk_nts::packet::build_client_request(session, header);
    auto reply = co_await exchange_bytes(client, req->packet);
    EXPECT_TRUE(reply.has_value());
    if (!reply) co_return;
    auto checked = velk_nts::packet::check_server_response(session, *reply, req->unique_id);
    EXPECT_TRUE(checked.has_value());
    EXPECT_EQ(session.cookies.size(), 8u);  // one used, seven asked for (1 + 6 placeholders), 8 back

    // A forged cookie: a NAK echoing the identifier.
    auto forged = session_for(keys, 1);
    // Changing one byte keeps the cookie's length but stops it from opening under the server's
    // keys.
    forged.cookies[0][10] ^= 0xff;
    auto bad = velk_nts::packet::build_client_request(forged, header);
    auto nak = co_await exchange_bytes(client, bad->packet);
    EXPECT_TRUE(nak.has_value());
    if (nak) {
      auto h = velk_core::NtpHeader::parse(*nak);
      EXPECT_EQ(h->stratum, 0);
      EXPECT_EQ(h->reference_id, (velk_core::ReferenceId{'N', 'T', 'S', 'N'}));
      EXPECT_EQ(velk_nts::packet::check_server_response(forged, *nak, bad->unique_id).error(),
                velk_nts::NtsReplyError::Nak);
    }

    // A broken authenticator: dropped and counted as invalid.
    auto tampered = velk_nts::packet::build_client_request(session, header);
    // Only the end of the packet changes, so the cookie is still good and the failure lies in the
    // authentication. That is answered with silence, unlike the bad cookie above.
    tampered->packet.back() ^= 0x01;
    EXPECT_FALSE((co_await exchange_bytes(client, tampered->packet)).has_value());

    // Extension fields without an NTS cookie: plain NTP.
    auto plain = request(4, 3, 6, 0);
    velk_core::push_extension_field(plain, 0x0104, std::vector<std::uint8_t>(32, 7));
    auto r = co_await exchange_bytes(client, plain);
    // 48 bytes is a bare header: the request's extension field is not sent back.
    EXPECT_TRUE(r.has_value() && r->size() == 48u);
  });
  const auto& c = f.counters();
  // Four requests were sent: the authenticated and the plain one count as answered, while the NAK
  // and the tampered one each have a counter of their own.
  EXPECT_EQ(c.answered, 2u);
  EXPECT_EQ(c.answered_nts, 1u);
  EXPECT_EQ(c.nts_nak, 1u);
  EXPECT_EQ(c.invalid, 1u);
  auto [total, rows] = f.ctx->clients->snapshot(10);
  ASSERT_EQ(total, 1u);
  EXPECT_EQ(rows[0].requests, 2u);
  EXPECT_EQ(rows[0].nts_requests, 1u);
}

// Checks the reply's arithmetic without a socket. The state is created before the clock advances,
// so 50 s of slewing lie between them: 0.2 - 0.001 * 50 leaves 0.15 s still to correct, which is
// added to both timestamps.
TEST(BuildNtpReply, SlewInProgressAndClamps) {
  velk_platform::ManualTimeSource clock(velk_platform::WallTime{1'700'000'000s});
  velk_platform::ScopedTimeSource scope(clock);
  SystemState s = SystemState::initial(false, 10);
  s.slew_offset = 0.2;
  s.slew_rate = 0.001;
  s.root_dispersion = 70000;
  s.root_delay = -1;
  clock.advance(50s);
  SystemStateLock lock(s);
  const auto now = velk_core::ntp_now();
  auto r = build_ntp_reply(lock, request(), now);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(velk_core::ntp_diff(r->receive, now), 0.15, 1e-9);
  EXPECT_NEAR(velk_core::ntp_diff(r->transmit, now), 0.15, 1e-9);
  // 70000 s does not fit 16.16 fixed point, which ends just below 65536 s, so it is held at the
  // maximum. The negative delay is held at zero.
  EXPECT_EQ(r->root_dispersion, 0xFFFFFFFFu);
  EXPECT_EQ(r->root_delay, 0u);
  EXPECT_FALSE(build_ntp_reply(lock, request(4, 4), now).has_value());
}

// True once `done` holds, polled for up to five seconds.
template <class P>
bool eventually(P done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  // `done` is evaluated once more after it first held, so a predicate with side effects must
  // tolerate an extra call.
  return done();
}

TEST(ServeCrew, OnlyAnIdleHelperIsCalledInAndOnlyOnce) {
  velk_runtime::DedicatedThread helper_thread;
  velk_runtime::asio::io_context io;
  auto s = velk_runtime::bind_udp(io.get_executor(),
                                  udp::endpoint(velk_runtime::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(s.has_value());
  ServeCrew crew(std::move(*s), {helper_thread.executor()});
  crew.call_in();  // the helper has not started waiting: nobody to wake
  EXPECT_EQ(crew.call_ins(), 0u);

  // The helper takes one call, then holds on `gate` (busy, not idle) before it waits again.
  velk_runtime::Notify gate(helper_thread.executor());
  // Atomic because the helper's thread writes it while the test's thread polls it.
  std::atomic<int> woken{0};
  auto helper = [](ServeCrew& c, velk_runtime::Notify& g, std::atomic<int>& w) -> awaitable<void> {
    for (;;) {
      co_await c.wait_called(0);
      // Counted before the wait on the gate, so once the test sees the new value the helper has
      // left `wait_called` and is no longer idle.
      ++w;
      co_await g.wait();
    }
  };
  auto task = velk_runtime::spawn(helper_thread.executor(), helper(crew, gate, woken), "helper");
  // Calls until a call finds the helper idle.
  auto call_until = [&crew](std::uint64_t n) {
    return eventually([&] {
      // The helper reaches its wait at an unknown moment on another thread, and a call made
      // earlier is not counted, so calls are repeated. The check stops them at `n`, also on the
      // extra evaluation that `eventually` makes.
      if (crew.call_ins() < n) crew.call_in();
      return crew.call_ins() >= n;
    });
  };
  ASSERT_TRUE(call_until(1));
  // Needed before the next call: without it the helper might not yet have taken the first one.
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  crew.call_in();  // busy at the gate: not called in
  EXPECT_EQ(crew.call_ins(), 1u);
  gate.notify();
  ASSERT_TRUE(call_until(2));
  ASSERT_TRUE(eventually([&] { return woken.load() == 2; }));
  EXPECT_EQ(crew.call_ins(), 2u);
  // The helper holds references to `crew`, `gate` and `woken`, so it must have ended before these
  // locals are destroyed.
  velk_runtime::testing::run(io, task.abort_and_join());
}

// A server context serving the local clock, without a rate limit.
std::shared_ptr<NtpServerContext> local_clock_context() {
  auto ctx = std::make_shared<NtpServerContext>();
  // No limiter is created either; the crew tests send far more than a burst from one address, and
  // each request must be answered.
  ctx->server.rate_limit.per_second = 0;
  ctx->system = std::make_shared<SystemStateLock>(SystemState::initial(true, 10));
  ctx->status = std::make_shared<StatusStore>("serve-only");
  ctx->clients = std::make_shared<ClientTable>();
  return ctx;
}

// A backlog of several batches is shared with the helpers, and every request is answered once.
TEST(ServeCrew, BacklogIsAnsweredOnceEachWithHelpersCalledIn) {
  // More than one reader can take in a single batch, so there is work left to call the helpers in
  // for.
  constexpr std::size_t kRequests = 4 * velk_runtime::ReceiveBatch::kSlots;
  velk_runtime::DedicatedThread main_thread, helper1, helper2;
  auto ctx = local_clock_context();
  auto s = velk_runtime::bind_udp(main_thread.executor(),
                                  udp::endpoint(velk_runtime::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(s.has_value());
  // Read now, because the socket is moved into the crew below.
  const udp::endpoint server_ep = s->local_endpoint();
  // Room for the whole backlog on both sides (Windows' default buffers hold fewer datagrams).
  const velk_runtime::asio::socket_base::receive_buffer_size room(1 << 20);
  s->set_option(room);
  auto crew = std::make_shared<ServeCrew>(
      std::move(*s), std::vector<velk_runtime::asio::any_io_executor>{helper1.executor(),
                                                                      helper2.executor()});

  velk_runtime::asio::io_context io;
  auto client = velk_runtime::connect_udp(io.get_executor(), server_ep);
  ASSERT_TRUE(client.has_value());
  client->set_option(room);
  // The whole backlog is queued before the server starts, so its first reads are full batches.
  for (std::uint64_t tag = 1; tag <= kRequests; ++tag) {
    // Each request has its own transmit value, from 1 up, which comes back as the reply's origin.
    // Zero stays free to mark a surplus reply.
    const auto wire = velk_core::NtpHeader::client_request(tag).serialize();
    client->send(velk_runtime::asio::buffer(wire));
  }
  std::vector<velk_runtime::TaskHandle> tasks;
  tasks.push_back(velk_runtime::spawn(helper1.executor(), serve_ntp_helper(crew, ctx, 0), "h1"));
  tasks.push_back(velk_runtime::spawn(helper2.executor(), serve_ntp_helper(crew, ctx, 1), "h2"));
  // The helpers are idle (waiting to be called in) before the main reader starts: a job posted
  // to each helper's thread after its task runs only once that task waits.
  for (auto* helper : {&helper1, &helper2}) {
    // The posted job refers to this local promise, which is valid because the wait below ends only
    // after the job has set it.
    std::promise<void> idle;
    velk_runtime::asio::post(helper->executor(), [&idle] { idle.set_value(); });
    idle.get_future().wait();
  }
  tasks.push_back(velk_runtime::spawn(main_thread.executor(), serve_ntp(crew, ctx), "ntp"));

  auto collect = [](udp::socket& c, std::size_t n) -> awaitable<std::multiset<std::uint64_t>> {
    // A multiset keeps repeated origins; a plain set would hide a request that was answered twice.
    std::multiset<std::uint64_t> origins;
    std::array<std::uint8_t, 2049> buf{};
    while (origins.size() < n) {
      auto got = co_await velk_runtime::with_timeout(2s, velk_runtime::receive(c, buf, 2048));
      if (!got || !*got) break;
      auto h = velk_core::NtpHeader::parse(std::span(buf.data(), (**got).size));
      if (h) origins.insert(h->origin);
    }
    // Anything more would be a second answer to one request.
    auto extra = co_await velk_runtime::with_timeout(200ms, velk_runtime::receive(c, buf, 2048));
    // Zero is no request's tag, so it makes both the size and the content comparison fail.
    if (extra && *extra) origins.insert(0);
    co_return origins;
  };
  const auto origins = velk_runtime::testing::run(io, collect(*client, kRequests));
  std::multiset<std::uint64_t> expected;
  for (std::uint64_t tag = 1; tag <= kRequests; ++tag) expected.insert(tag);
  EXPECT_EQ(ctx->status->counters().answered.load(), kRequests);
  EXPECT_EQ(origins.size(), kRequests);
  EXPECT_EQ(origins, expected);
  // Only a lower bound, since how often a helper is found idle depends on thread scheduling.
  EXPECT_GE(crew->call_ins(), 1u);
  auto stop = [](std::vector<velk_runtime::TaskHandle> ts) -> awaitable<void> {
    for (auto& t : ts) co_await t.abort_and_join();
  };
  velk_runtime::testing::run(io, stop(std::move(tasks)));
}

// A request that waited in the socket's queue gets its arrival as the receive time, not the
// time it was read: the wait is server time, which the client must not count as network delay.
TEST(ServeCrew, QueuedRequestIsStampedWithItsArrival) {
#ifndef __linux__
  // The skip returns from the test at once, so on other platforms the rest is compiled but not
  // run.
  GTEST_SKIP() << "receive timestamps are read on Linux only";
#endif
  velk_runtime::DedicatedThread main_thread;
  auto ctx = local_clock_context();
  auto s = velk_runtime::bind_udp(main_thread.executor(),
                                  udp::endpoint(velk_runtime::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(s.has_value());
  const udp::endpoint server_ep = s->local_endpoint();
  auto crew = std::make_shared<ServeCrew>(std::move(*s),
                                          std::vector<velk_runtime::asio::any_io_executor>{});
  // Done before the send, because the single datagram of this test has to carry an arrival stamp.
  ASSERT_TRUE(velk_runtime::testing::wait_until_receive_stamps_work());
  velk_runtime::asio::io_context io;
  auto client = velk_runtime::connect_udp(io.get_executor(), server_ep);
  ASSERT_TRUE(client.has_value());
  const auto wire = velk_core::NtpHeader::client_request(7).serialize();
  client->send(velk_runtime::asio::buffer(wire));
  // The server task does not exist yet, so the request spends these 100 ms in the socket's queue.
  std::this_thread::sleep_for(100ms);
  auto task = velk_runtime::spawn(main_thread.executor(), serve_ntp(crew, ctx), "ntp");
  auto reply = [](udp::socket& c) -> awaitable<std::optional<velk_core::NtpHeader>> {
    std::array<std::uint8_t, 2049> buf{};
    auto got = co_await velk_runtime::with_timeout(2s, velk_runtime::receive(c, buf, 2048));
    if (!got || !*got) co_return std::nullopt;
    auto h = velk_core::NtpHeader::parse(std::span(buf.data(), (**got).size));
    if (!h) co_return std::nullopt;
    co_return *h;
  };
  const auto r = velk_runtime::testing::run(io, reply(*client));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->origin, 7u);
  // The 100 ms wait must show up between receive and transmit, with 10 ms of tolerance. Stamping
  // at the time of reading would leave only the brief processing time. The upper bound catches a
  // stamp that is far off.
  EXPECT_GE(velk_core::ntp_diff(r->transmit, r->receive), 0.09);
  EXPECT_LT(velk_core::ntp_diff(r->transmit, r->receive), 10.0);
  velk_runtime::testing::run(io, task.abort_and_join());
}

TEST(ServeCrew, ReadersPerSocket) {
  // Half the processors, rounded down and kept between 1 and 4: 7 gives 3, 64 gives 4. Zero, which
  // the standard library reports when the number is unknown, still gives one reader.
  const std::pair<unsigned, std::size_t> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                                    {7, 3}, {8, 4}, {64, 4}};
  for (const auto& [processors, readers] : cases) {
    EXPECT_EQ(ntp_readers_per_socket(processors), readers) << processors;
  }
}

}  // namespace
}  // namespace velkd
