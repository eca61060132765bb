// The ping test against servers on 127.0.0.1 started by each test: a scripted NTP responder, the
// engine's NTP server, and the NTS-KE server with the test certificate; and the route around it.

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/packet.hpp"
#include "daemon/dashboard/probe.hpp"
#include "daemon/dashboard/status_json.hpp"
#include "daemon/server.hpp"
#include "nts/cookie.hpp"
#include "nts/server.hpp"
#include "nts/tests/cert.hpp"
#include "runtime/net.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/async_fixture.hpp"

namespace velkd::probe {
namespace {

using namespace std::chrono_literals;
namespace asio = velk_runtime::asio;
using velk_runtime::awaitable;
using velk_runtime::tcp;
using velk_runtime::udp;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Short waits, so tests of silent servers stay quick; no look-ups beyond literal addresses.
ProbeOptions quick() {
  // A sample that gets no answer costs about 150 ms, so a silent run of two stays well under a
  // second. The TLS client is set up with the same test certificate that the key exchange server
  // below presents.
  ProbeOptions o;
  o.reply_wait = 150ms;
  o.pause = 1ms;
  o.key_exchange_limit = 2s;
  o.tls_config = [] { return velk_nts::nts_tls_client_config(velk_nts::testing::test_pki().cert); };
  return o;
}

// ---- a scripted NTP responder -----------------------------------------------------------------

enum class Script { Normal, Kiss, StrayFirst, Silent, Unsynchronized, ClientMode };

// Builds a valid server reply for each request and then lets the script spoil it, so a case
// differs from Normal in just the one property it tests. The loop ends when the socket reports an
// error, as it does when the task is aborted.
awaitable<void> responder(udp::socket socket, Script script) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    udp::endpoint from;
    // as_tuple hands the error back as a value, so a cancelled receive ends in the co_return below
    // and not in an exception.
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto request = velk_core::NtpHeader::parse(std::span(buf.data(), n));
    if (!request) continue;
    velk_core::NtpHeader reply;
    reply.version = 4;
    reply.mode = 4;
    reply.stratum = 3;
    reply.leap = 0;
    reply.reference_id = {192, 0, 2, 1};
    // An NTP client recognises the answer to its request by finding its own transmit time here.
    reply.origin = request->transmit;
    reply.receive = velk_core::ntp_now();
    // Equal receive and transmit times mean no time spent in the server, so the measured delay is
    // the whole round trip.
    reply.transmit = reply.receive;
    switch (script) {
      case Script::Silent:
        // Continues the outer loop, which skips the send below.
        continue;
      case Script::Kiss:
        reply = velk_core::NtpHeader::kiss(*request, {'R', 'A', 'T', 'E'});
        break;
      case Script::Unsynchronized:
        // Leap value 3 is NTP's mark for a clock that is not synchronized.
        reply.leap = 3;
        break;
      case Script::ClientMode:
        // Mode 3 is a client's packet; a server answers with mode 4.
        reply.mode = 3;
        break;
      case Script::StrayFirst: {
        // Too short to be NTP, then an answer to some older request, then the real answer.
        const std::array<std::uint8_t, 10> junk{};
        // An NTP header takes 48 bytes, so these 10 cannot be parsed as one.
        socket.send_to(asio::buffer(junk), from);
        velk_core::NtpHeader old = reply;
        // One unit off is enough: the header is valid in every other way, so only the origin check
        // can tell it from the real answer.
        old.origin = request->transmit - 1;
        socket.send_to(asio::buffer(old.serialize()), from);
        break;
      }
      case Script::Normal:
        break;
    }
    socket.send_to(asio::buffer(reply.serialize()), from);
  }
}

// A test of the responder on 127.0.0.1, its address written as `host`.
awaitable<ProbeResult> probe_responder(Script script, std::uint32_t samples, ProbeOptions options,
                                       std::string host = "127.0.0.1") {
  const auto ex = co_await asio::this_coro::executor;
  auto socket = velk_runtime::bind_udp(ex, udp::endpoint(kLoopback, 0));
  const auto port = socket->local_endpoint().port();
  auto task = velk_runtime::spawn(ex, responder(std::move(*socket), script), "responder");
  auto result = co_await run(fmt::format("{}:{}", host, port), false, samples, options);
  co_await task.abort_and_join();
  co_return result;
}

// Each call gets a context of its own, so no socket or timer carries over from one case to the
// next. The coroutine does not start until it is awaited, so it can be created before that
// context.
ProbeResult run_sync(awaitable<ProbeResult> body) {
  asio::io_context io;
  return velk_runtime::testing::run(io, std::move(body));
}

TEST(Probe, TargetsRefusedBeforeAnyRequest) {
  const std::string example = "Enter a server name or address, like time.cloudflare.com.";
  struct Case {
    std::string target;
    bool nts;
    std::string shown;  // the result's target
    std::string error;
  };
  // The third column is the target after trimming, which the result shows even when it is refused.
  // Inner white space is refused, the no-break space too, and 70000 is above the highest port,
  // 65535. The literal is split after \xA0 because the "e" of "example" would otherwise be read as
  // another hex digit.
  const std::vector<Case> cases = {
      {"", false, "", example},
      {"   \t ", false, "", example},
      {std::string(256, 'a'), false, std::string(256, 'a'), example},
      {"  time example ", false, "time example", example},
      {"time\xC2\xA0" "example", true, "time\xC2\xA0" "example", example},  // no-break space
      {"time.example:70000", true, "time.example:70000", "That address isn't valid."},
      {"time.example:x", true, "time.example:x", "That address isn't valid."},
      {"[::1]:http", true, "[::1]:http", "That address isn't valid."},
  };
  for (const auto& c : cases) {
    const auto r = run_sync(run(c.target, c.nts, 4, quick()));
    // Comparing whole results also shows that no address was filled in and no sample was made.
    EXPECT_EQ(r, ProbeResult::failed(c.shown, c.nts, c.error)) << c.target;
  }
  // 255 bytes after trimming is still a target (it fails later, at the look-up).
  ProbeOptions no_lookup = quick();
  // Replaces the look-up with one that finds nothing, so the test does not depend on a name
  // server.
  no_lookup.resolve = [](std::string) -> awaitable<std::optional<udp::endpoint>> {
    co_return std::nullopt;
  };
  const std::string longest(255, 'a');
  // The first three bytes are an ideographic space in UTF-8. The input is 3 + 255 + 1 = 259 bytes
  // long and passes the length check only because trimming comes first. The expected text also
  // shows that port 123 is filled in when none is given.
  EXPECT_EQ(run_sync(run("\xE3\x80\x80" + longest + " ", false, 1, no_lookup)).error,
            fmt::format("Couldn't resolve {}:123.", longest));
}

TEST(Probe, FailedResultWritesEveryMember) {
  const auto r = ProbeResult::failed_static("x", true, "That address isn't valid.");
  // Absent values are written as null and an empty list as [], so a reader of the JSON finds the
  // same members in a failed result as in a good one.
  EXPECT_EQ(dashboard::json_text(r.serialize()),
            R"({"target":"x","address":null,"nts":true,"nts_info":null,"samples":[],)"
            R"("error":"That address isn't valid."})");
}

TEST(Probe, LookUpOfLiteralsAndLocalNames) {
  asio::io_context io;
  auto literal = velk_runtime::testing::run(io, resolve_first("[::1]:123"));
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, udp::endpoint(asio::ip::make_address("::1"), 123));
  // "localhost" comes from the hosts file: a loopback address, whatever its family.
  auto local = velk_runtime::testing::run(io, resolve_first("localhost:4123"));
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->address().is_loopback());
  EXPECT_EQ(local->port(), 4123);
  // 99999 does not fit a port, so there is no endpoint, although the name itself resolves above.
  EXPECT_FALSE(velk_runtime::testing::run(io, resolve_first("localhost:99999")).has_value());
  // The length is given because the text contains a NUL: 9 + 1 + 8 + 4 = 22 bytes. Without it the
  // string would end at "localhost". The look-up has to refuse the name and not cut it at the NUL.
  EXPECT_FALSE(velk_runtime::testing::run(io, resolve_first(std::string("localhost\0.example:123", 22)))
                   .has_value());
}

TEST(Probe, SampleCountsAndGoodReplies) {
  struct Case {
    std::uint32_t asked;
    std::size_t made;
  };
  // The count is brought into the range 1 to 8: 0 becomes 1, 3 stays 3 and 100 becomes 8.
  for (const auto& c : {Case{0, 1}, Case{3, 3}, Case{100, 8}}) {
    const auto r = run_sync(probe_responder(Script::Normal, c.asked, quick()));
    EXPECT_FALSE(r.error.has_value());
    EXPECT_TRUE(r.address.has_value() && r.address->starts_with("127.0.0.1:"));
    EXPECT_FALSE(r.nts_info.has_value());
    ASSERT_EQ(r.samples.size(), c.made) << c.asked;
    for (const auto& s : r.samples) {
      EXPECT_TRUE(s.ok);
      EXPECT_EQ(s.stratum, 3);
      EXPECT_FALSE(s.authenticated);
      EXPECT_FALSE(s.error.has_value());
      // Asserted, not just expected, because the next line dereferences it.
      ASSERT_TRUE(s.delay.has_value());
      EXPECT_GE(*s.delay, 0.0);
      EXPECT_TRUE(s.offset.has_value());
    }
  }
}

// An IPv4-mapped target is asked at the IPv4 address it maps (the test's IPv6 socket is
// IPv6-only and could not reach it); the result names the address as written.
TEST(Probe, Ipv4MappedTargetIsAskedAtItsIpv4Address) {
  const auto r = run_sync(probe_responder(Script::Normal, 2, quick(), "[::ffff:127.0.0.1]"));
  EXPECT_FALSE(r.error.has_value()) << *r.error;
  EXPECT_TRUE(r.address.has_value() && r.address->starts_with("[::ffff:127.0.0.1]:"));
  ASSERT_EQ(r.samples.size(), 2u);
  for (const auto& s : r.samples) EXPECT_TRUE(s.ok) << s.error.value_or("");
}

TEST(Probe, RefusedAndMissingReplies) {
  struct Case {
    Script script;
    std::string error;
  };
  // The four numbers are the character codes of R, A, T and E, the kiss code that the responder
  // sends.
  const std::vector<Case> cases = {
      {Script::Kiss, "rejected reply: KissOfDeath([82, 65, 84, 69])"},
      {Script::Unsynchronized, "rejected reply: Unsynchronized"},
      {Script::ClientMode, "rejected reply: NotAServerReply"},
      {Script::Silent, "no reply (timeout)"},
  };
  for (const auto& c : cases) {
    const auto r = run_sync(probe_responder(c.script, 2, quick()));
    EXPECT_FALSE(r.error.has_value());  // requests were made: no test error
    // A bad answer fails its own sample and does not stop the run: the second request is still
    // made, even after a kiss.
    ASSERT_EQ(r.samples.size(), 2u);
    for (const auto& s : r.samples) EXPECT_EQ(s, ProbeSample::failure(c.error));
  }
}

TEST(Probe, StrayDatagramsDoNotEndTheWait) {
  // Each request is answered by three datagrams, and the first two must be passed over without
  // ending the sample.
  const auto r = run_sync(probe_responder(Script::StrayFirst, 2, quick()));
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_TRUE(r.samples[0].ok);
  EXPECT_TRUE(r.samples[1].ok);
}

// Binding a socket and closing it at the end of the inner block yields a port number that nothing
// listens on.
awaitable<ProbeResult> probe_closed_port() {
  const auto ex = co_await asio::this_coro::executor;
  std::uint16_t port = 0;
  {
    auto socket = velk_runtime::bind_udp(ex, udp::endpoint(kLoopback, 0));
    port = socket->local_endpoint().port();
  }
  co_return co_await run(fmt::format("127.0.0.1:{}", port), false, 1, quick());
}

TEST(Probe, ClosedPortEndsTheWaitWithAReason) {
  const auto r = run_sync(probe_closed_port());
  ASSERT_EQ(r.samples.size(), 1u);
  EXPECT_FALSE(r.samples[0].ok);
  ASSERT_TRUE(r.samples[0].error.has_value());
  // Only the start is compared, because systems differ: one reports the refused port as a socket
  // error, another lets the wait run out.
  EXPECT_TRUE(r.samples[0].error->starts_with("no reply (")) << *r.samples[0].error;
}

// ---- NTS against the engine's servers ---------------------------------------------------------

// The NTS-KE server names the port of an NTP server; `same_keys` false gives the NTP server
// other cookie keys, so it cannot open the cookies and answers with NAKs.
awaitable<ProbeResult> probe_nts(bool same_keys, std::uint32_t samples) {
  const auto ex = co_await asio::this_coro::executor;
  const auto keys = velk_nts::CookieKeys::generate_shared();
  auto ctx = std::make_shared<NtpServerContext>();
  // The requests come from one address in quick succession, so the limit is set to 0 to keep it
  // from deciding the outcome.
  ctx->server.rate_limit.per_second = 0;
  // The 7 is the stratum that AuthenticatedSamples expects in each sample.
  ctx->system = std::make_shared<SystemStateLock>(SystemState::initial(true, 7));
  ctx->status = std::make_shared<StatusStore>("serve-only");
  ctx->clients = std::make_shared<ClientTable>();
  // Cookies are sealed with `keys` by the key exchange server, so the NTP server can open them
  // only if it holds the same set.
  ctx->cookie_keys = same_keys ? keys : velk_nts::CookieKeys::generate_shared();
  auto ntp_socket = velk_runtime::bind_udp(ex, udp::endpoint(kLoopback, 0));
  // Read before the socket is moved into the server task. The NTP server comes first because the
  // key exchange server has to be told this port.
  const auto ntp_port = ntp_socket->local_endpoint().port();
  auto ntp = velk_runtime::spawn(ex, serve_ntp(std::move(*ntp_socket), ctx), "ntp");

  const auto& pki = velk_nts::testing::test_pki();
  // The callback admits any client address, and ntp_port is what the key exchange names as the
  // place to send NTP requests.
  auto ke = std::make_shared<velk_nts::KeServer>(
      *velk_nts::ke_tls_config(pki.cert, pki.key), keys,
      [](const asio::ip::address&) { return true; }, ntp_port);
  auto listener = velk_runtime::listen_tcp(ex, tcp::endpoint(kLoopback, 0));
  const auto ke_port = listener->local_endpoint().port();
  auto ke_task = velk_runtime::spawn(ex, velk_nts::server::serve(std::move(*listener), ke), "ke");

  // The target names the key exchange port, not the NTP port, and the blanks around it exercise
  // the trimming.
  auto result = co_await run(fmt::format(" 127.0.0.1:{} ", ke_port), true, samples, quick());
  // Checked for both kinds of keys: the exchange succeeds either way, and a mismatch shows up
  // later, in the samples. The address is that of the NTP server, as learned from the exchange.
  EXPECT_EQ(result.nts_info,
            fmt::format("key exchange OK, 8 cookies, NTP at 127.0.0.1:{}", ntp_port));
  EXPECT_EQ(result.address, fmt::format("127.0.0.1:{}", ntp_port));
  // Both servers run until aborted, so each is stopped and joined before the result is returned.
  co_await ke_task.abort_and_join();
  co_await ntp.abort_and_join();
  co_return result;
}

TEST(ProbeNts, AuthenticatedSamples) {
  const auto r = run_sync(probe_nts(true, 3));
  EXPECT_TRUE(r.nts);
  EXPECT_FALSE(r.error.has_value());
  ASSERT_EQ(r.samples.size(), 3u);
  for (const auto& s : r.samples) {
    EXPECT_TRUE(s.ok) << s.error.value_or("");
    EXPECT_TRUE(s.authenticated);
    EXPECT_EQ(s.stratum, 7);
  }
}

TEST(ProbeNts, RefusedCookies) {
  const auto r = run_sync(probe_nts(false, 2));
  ASSERT_EQ(r.samples.size(), 2u);
  // The refusal is reported per sample, while the test as a whole counts as carried out.
  for (const auto& s : r.samples) EXPECT_EQ(s, ProbeSample::failure("server refused our NTS cookie"));
}

// A listener that accepts connections but never answers the TLS handshake.
awaitable<ProbeResult> probe_silent_ke(ProbeOptions options) {
  const auto ex = co_await asio::this_coro::executor;
  // Stays open in this coroutine until the probe returns. The system completes connections from
  // the backlog by itself, so the client gets as far as TLS and then waits.
  auto listener = velk_runtime::listen_tcp(ex, tcp::endpoint(kLoopback, 0));
  const auto port = listener->local_endpoint().port();
  co_return co_await run(fmt::format("127.0.0.1:{}", port), true, 4, options);
}

TEST(ProbeNts, KeyExchangeFailures) {
  ProbeOptions short_limit = quick();
  // Takes the place of the 2 s from quick(), as this case has to sit through the whole limit.
  short_limit.key_exchange_limit = 200ms;
  const auto silent = run_sync(probe_silent_ke(short_limit));
  EXPECT_EQ(silent.error, "NTS key exchange failed: NTS-KE timed out");
  // The NTP address is learned from the key exchange, so a failed exchange leaves the address, the
  // exchange's summary and the samples empty.
  EXPECT_FALSE(silent.address.has_value());
  EXPECT_FALSE(silent.nts_info.has_value());
  EXPECT_TRUE(silent.samples.empty());

  ProbeOptions bad_tls = quick();
  // Makes the configuration step itself fail, so no server has to be started. The "certificate/key
  // file: " part of the expected text comes from the error and the part before it from the probe.
  bad_tls.tls_config = [] {
    return std::expected<velk_nts::TlsClientConfigPtr, velk_nts::KeError>(
        std::unexpected(velk_nts::KeError::pem("no certificates found")));
  };
  EXPECT_EQ(run_sync(run("127.0.0.1", true, 1, bad_tls)),
            ProbeResult::failed("127.0.0.1", true,
                                "TLS setup failed: certificate/key file: no certificates found"));
}

// The TCP counterpart of probe_closed_port: the listener is closed before the probe, so the
// connection is refused.
awaitable<ProbeResult> probe_closed_ke_port() {
  const auto ex = co_await asio::this_coro::executor;
  std::uint16_t port = 0;
  {
    auto listener = velk_runtime::listen_tcp(ex, tcp::endpoint(kLoopback, 0));
    port = listener->local_endpoint().port();
  }
  co_return co_await run(fmt::format("127.0.0.1:{}", port), true, 1, quick());
}

TEST(ProbeNts, RefusedConnection) {
  const auto r = run_sync(probe_closed_ke_port());
  ASSERT_TRUE(r.error.has_value());
  // The text after the prefix comes from the system and differs between platforms.
  EXPECT_TRUE(r.error->starts_with("NTS key exchange failed: I/O error: ")) << *r.error;
}

}  // namespace
}  // namespace velkd::probe

// ---- the route --------------------------------------------------------------------------------

namespace velkd::dashboard {
namespace {

using namespace std::chrono_literals;
namespace asio = velk_runtime::asio;
using velk_runtime::awaitable;
using velk_runtime::udp;

// The tests give this request straight to the handler, so it has to carry the JSON content type
// that the body reader checks.
Request probe_request(std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/api/probe";
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

// Fills in only the permits, two of them, and leaves the rest of the state at its defaults. The
// context is declared before the state because the semaphore is built on its executor and has to
// be destroyed first.
struct RouteFixture {
  asio::io_context io;
  SharedDashboardState state = std::make_shared<DashboardState>();
  RouteFixture() {
    state->probe_permits = std::make_shared<velk_runtime::Semaphore>(io.get_executor(), 2);
  }
};

// Shortens only the waits inside a probe; the route's overall limit keeps its default unless a
// test sets it.
ProbeRouteOptions quick_route() {
  ProbeRouteOptions o;
  o.run.reply_wait = 150ms;
  o.run.pause = 1ms;
  return o;
}

// A responder that answers every request, for the route's happy path.
awaitable<void> answer_all(udp::socket socket) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto request = velk_core::NtpHeader::parse(std::span(buf.data(), n));
    if (!request) continue;
    velk_core::NtpHeader reply;
    reply.version = 4;
    reply.mode = 4;
    reply.stratum = 2;
    // Without the echoed transmit time the probe would take the reply for a stray one and keep
    // waiting.
    reply.origin = request->transmit;
    reply.receive = velk_core::ntp_now();
    reply.transmit = reply.receive;
    socket.send_to(asio::buffer(reply.serialize()), from);
  }
}

// Runs the route against a responder that answers (or a silent socket) with `body_format`'s
// "{}" filled with the responder's address.
awaitable<Response> route_against(SharedDashboardState state, bool answering,
                                  std::string body_format, ProbeRouteOptions options) {
  // The socket is bound in both modes. What differs is who holds it: a task that answers, or this
  // coroutine, which never reads from it.
  const auto ex = co_await asio::this_coro::executor;
  auto socket = velk_runtime::bind_udp(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = socket->local_endpoint().port();
  // Stays empty in the silent mode, which is why it is tested before the join below.
  velk_runtime::TaskHandle task;
  std::optional<udp::socket> silent;
  if (answering) {
    task = velk_runtime::spawn(ex, answer_all(std::move(*socket)), "responder");
  } else {
    // Keeps the port open while the probe runs; if the socket were closed, the probe could fail
    // early on a refused port instead of waiting.
    silent.emplace(std::move(*socket));
  }
  auto answer = co_await probe_with(
      probe_request(fmt::format(fmt::runtime(body_format), fmt::format("127.0.0.1:{}", port))),
      state, options);
  if (task) co_await task.abort_and_join();
  co_return answer;
}

TEST(ProbeRoute, AnswersTheResultInMemberOrder) {
  RouteFixture f;
  // The "extra" member shows that unknown members of the body are ignored.
  const Response r = velk_runtime::testing::run(
      f.io, route_against(f.state, true, R"({{"target":"{}","extra":1}})", quick_route()));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // ordered_json keeps the members as they stand in the text; the plain json type would sort them
  // and hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "address", "nts", "nts_info", "samples",
                                            "error"}));
  ASSERT_EQ(j["samples"].size(), 4u);  // the default
  keys.clear();
  for (const auto& [k, v] : j["samples"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "offset", "delay", "stratum", "authenticated",
                                            "error"}));
  EXPECT_EQ(j["samples"][0]["ok"], true);
  // Both permits are free again, so the route gives its permit back once it has answered.
  EXPECT_EQ(f.state->probe_permits->available(), 2u);
}

TEST(ProbeRoute, RefusedBodiesTakeNoPermit) {
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
  // The rows cover a missing member, a wrong type and a value out of range. 4294967296 is 2^32,
  // one more than a u32 can hold, and 2.5 is refused, not rounded.
  const std::vector<Case> cases = {
      {R"({"nts":true})", 422, prefix + "missing field `target`"},
      {R"([1])", 422, prefix + "invalid type: sequence, expected struct ProbeJson"},
      {R"({"target":5})", 422, prefix + "target: invalid type: integer `5`, expected a string"},
      {R"({"target":"a","nts":"yes"})", 422,
       prefix + "nts: invalid type: string \"yes\", expected a boolean"},
      {R"({"target":"a","samples":-1})", 422,
       prefix + "samples: invalid value: integer `-1`, expected u32"},
      {R"({"target":"a","samples":4294967296})", 422,
       prefix + "samples: invalid value: integer `4294967296`, expected u32"},
      {R"({"target":"a","samples":2.5})", 422,
       prefix + "samples: invalid type: floating point `2.5`, expected u32"},
      {R"({"target":"a","target":"b"})", 422, prefix + "duplicate field `target`"},
  };
  for (const auto& c : cases) {
    RouteFixture f;
    auto permit = f.state->probe_permits->try_acquire();  // one left: a taken permit would show
    const Response r =
        velk_runtime::testing::run(f.io, probe_with(probe_request(c.body), f.state, quick_route()));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    EXPECT_EQ(f.state->probe_permits->available(), 1u);
  }
  // Without the JSON content type the reader refuses first.
  RouteFixture f;
  Request plain = probe_request(R"({"target":"a"})");
  // Removes the only header, so the same kind of body now fails on its missing content type.
  plain.headers.clear();
  EXPECT_EQ(velk_runtime::testing::run(f.io, probe_with(plain, f.state, quick_route())).status, 415u);
}

TEST(ProbeRoute, BusyWhileTwoTestsRun) {
  RouteFixture f;
  // Holding both permits stands in for two running tests, with no need for real probes or timing.
  auto first = f.state->probe_permits->try_acquire();
  auto second = f.state->probe_permits->try_acquire();
  // The answer comes at once; the route does not queue for a permit. Nothing needs to listen on
  // the target, as no probe is started.
  const Response busy = velk_runtime::testing::run(
      f.io, probe_with(probe_request(R"({"target":"127.0.0.1"})"), f.state, quick_route()));
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(busy.body, R"({"error":"Another test is running. Try again in a moment."})");
  // `first` is still held, so this shows that one free permit of the two is enough.
  second.reset();  // one test answered: a new one is accepted
  const Response ok = velk_runtime::testing::run(
      f.io, route_against(f.state, true, R"({{"target":"{}","samples":1}})", quick_route()));
  EXPECT_EQ(ok.status, 200u);
}

TEST(ProbeRoute, TooLongIsAbandoned) {
  RouteFixture f;
  ProbeRouteOptions options = quick_route();
  options.limit = 300ms;
  // Eight samples of 10 s would take 80 s, so the 300 ms limit of the route is what ends the test.
  options.run.reply_wait = 10s;  // a silent server would keep the test waiting this long
  const Response r = velk_runtime::testing::run(
      f.io, route_against(f.state, false, R"({{"target":"{}","samples":8}})", options));
  EXPECT_EQ(r.status, 504u);
  EXPECT_EQ(r.body, R"({"error":"The test took too long."})");
  // Abandoning a test must give its permit back too; otherwise two slow servers would leave the
  // route busy for good.
  EXPECT_EQ(f.state->probe_permits->available(), 2u);
}

}  // namespace
}  // namespace velkd::dashboard
