// NTS-KE client and server over real TLS on 127.0.0.1, with raw TLS peers for the cases the
// two of them never produce.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "nts/client.hpp"
#include "nts/packet.hpp"
#include "nts/server.hpp"
#include "nts/tests/cert.hpp"
#include "nts/tls_context.hpp"
#include "runtime/log.hpp"
#include "runtime/net.hpp"
#include "runtime/task.hpp"
#include "runtime/tests/async_fixture.hpp"
#include "runtime/time.hpp"

namespace velk_nts {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using velk_runtime::awaitable;
using velk_runtime::error_code;
using velk_runtime::sleep_for;
using velk_runtime::testing::run;
using testing::test_pki;
using std::chrono::milliseconds;

using KeOutcome = std::expected<KeResult, KeError>;
using ServerOutcome = std::expected<void, KeError>;

// Each call generates its own cookie keys, so cookies from one test's server do not open on
// another's. The default filter admits every peer, and without `ntp_port` the response announces
// no port. A configuration failure throws, because the gtest ASSERT macros cannot leave a function
// that returns a value.
std::shared_ptr<KeServer> make_server(std::optional<std::uint16_t> ntp_port = std::nullopt,
                                      PeerFilter filter = [](const asio::ip::address&) {
                                        return true;
                                      },
                                      std::size_t tls_copies = 1) {
  auto tls = ke_tls_config(test_pki().cert, test_pki().key, tls_copies);
  if (!tls) throw std::runtime_error(tls.error().display());
  return std::make_shared<KeServer>(*tls, CookieKeys::generate_shared(), std::move(filter),
                                    ntp_port);
}

// The server's certificate is self-signed, so giving that same file as the CA file is enough for
// the client to trust it.
TlsClientConfigPtr trusting_client() {
  auto c = nts_tls_client_config(test_pki().cert);
  if (!c) throw std::runtime_error(c.error().display());
  return *c;
}

// Port 0 lets the system pick a free port, so tests do not collide; callers read the chosen one
// from local_endpoint().
tcp::acceptor loopback_listener(const asio::any_io_executor& ex) {
  auto l = velk_runtime::listen_tcp(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!l) throw std::runtime_error(l.error().message());
  return std::move(*l);
}

// Waits (bounded) until `done()` holds.
template <class F>
awaitable<void> settle(F done) {
  // At most 500 waits of 10 ms, about 5 seconds. Running out of time is not reported here, so
  // callers check the awaited value afterwards or depend on it in a later expectation.
  for (int i = 0; i < 500 && !done(); ++i) co_await sleep_for(milliseconds(10));
}

// Captures the debug events of the NTS sources for one test.
class LogCapture {
public:
  // The log sink is installed for the whole process, so two captures must not overlap. The shared
  // pointer lets the test read the lines while the logger writes to the same sink.
  LogCapture() : sink_(std::make_shared<velk_runtime::log::MemorySink>()) {
    velk_runtime::log::install({*velk_runtime::log::Filter::parse("velk_nts=debug"), sink_});
  }
  ~LogCapture() { velk_runtime::log::uninstall(); }
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    // Counts lines that contain the text; a line that contains it twice still adds one.
    for (const auto& line : sink_->lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() const { return sink_->lines(); }

private:
  std::shared_ptr<velk_runtime::log::MemorySink> sink_;
};

// ---- raw TLS peers ----------------------------------------------------------------------------

struct RawReply {
  // Converts to false when the handshake succeeded; after a failure the other two members keep
  // their initial values.
  error_code handshake;
  Bytes received;
  error_code end;  // how the reading ended
};

// How a raw peer finishes after its last chunk. CloseNotify ends TLS properly, BareClose ends just
// the TCP stream, and Nothing adds no step of its own. Hang makes raw_server wait 600 ms;
// raw_client treats it like Nothing.
enum class Ending { CloseNotify, BareClose, Hang, Nothing };

// A TLS client that offers `alpn` (wire form; empty: no ALPN), writes `chunks` one by one,
// ends as told and reads whatever comes back.
awaitable<RawReply> raw_client(std::uint16_t port, std::string alpn, std::vector<Bytes> chunks,
                               Ending ending) {
  auto ex = co_await asio::this_coro::executor;
  ssl::context ctx(ssl::context::tls_client);
  // This peer exists to provoke the server, so it accepts whatever certificate it is shown.
  ctx.set_verify_mode(ssl::verify_none);
  if (!alpn.empty()) {
    SSL_CTX_set_alpn_protos(ctx.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
  }
  ssl::stream<tcp::socket> stream(ex, ctx);
  co_await stream.lowest_layer().async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  RawReply reply;
  // as_tuple turns a failed handshake into a value to inspect; with use_awaitable alone it would
  // be thrown and the test could not look at the alert.
  std::tie(reply.handshake) = co_await stream.async_handshake(
      ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (reply.handshake) co_return reply;
  for (const Bytes& c : chunks) {
    co_await asio::async_write(stream, asio::buffer(c), asio::use_awaitable);
    // The pause makes it likely that the peer reads each chunk separately instead of finding
    // several joined in its receive buffer.
    co_await sleep_for(milliseconds(2));
  }
  if (ending == Ending::CloseNotify) {
    (void)co_await detail::shutdown_tls(stream);
  } else if (ending == Ending::BareClose) {
    // Closes just the sending direction, so the server sees the TCP stream end without a
    // close_notify while this client can still read an answer.
    stream.lowest_layer().shutdown(tcp::socket::shutdown_send);
  }
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is examined, so bytes reported together with the end of the stream
    // would still be kept.
    reply.received.insert(reply.received.end(), buf.begin(), buf.begin() + n);
    if (ec) {
      reply.end = ec;
      co_return reply;
    }
  }
}

// A TLS server for one connection: reads the client's 16-byte request, writes `chunks` one by
// one and ends as told. Without `alpn` it negotiates no application protocol.
awaitable<void> raw_server(tcp::acceptor& listener, bool alpn, std::vector<Bytes> chunks,
                           Ending ending) {
  // A configuration of its own for each call, so removing the ALPN callback below changes no other
  // server.
  auto config = *ke_tls_config(test_pki().cert, test_pki().key);
  // Without a selection callback OpenSSL ignores the client's ALPN offer and completes the
  // handshake with no protocol chosen, which is the situation the client has to detect.
  if (!alpn) SSL_CTX_set_alpn_select_cb(config->context().native_handle(), nullptr, nullptr);
  tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
  ssl::stream<tcp::socket> stream(std::move(socket), config->context());
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  // A client that finds no ALPN result gives up before it sends a request, so there is nothing to
  // read in that case.
  if (alpn) {
    std::array<std::uint8_t, 16> request{};
    auto [rec, n] = co_await asio::async_read(stream, asio::buffer(request),
                                              asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    EXPECT_EQ(Bytes(request.begin(), request.end()), ke::client_request());
  }
  for (const Bytes& c : chunks) {
    co_await asio::async_write(stream, asio::buffer(c), asio::use_awaitable);
    co_await sleep_for(milliseconds(2));
  }
  if (ending == Ending::CloseNotify) {
    (void)co_await detail::shutdown_tls(stream);
  } else if (ending == Ending::BareClose) {
    // Ends TCP in both directions without close_notify, which the client's TLS layer reports as a
    // truncated stream.
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both);
  } else if (ending == Ending::Hang) {
    // Longer than the 300 ms deadline the silent-server test gives its client, so the deadline
    // expires while the connection is still open.
    co_await sleep_for(milliseconds(600));
  }
  // Give the client time to read everything before the socket goes.
  co_await sleep_for(milliseconds(50));
}

// The server's exchange on the next accepted connection of `listener`.
awaitable<ServerOutcome> serve_one(tcp::acceptor& listener, std::shared_ptr<KeServer> server) {
  // Goes straight to handle_connection, so the test receives the KeError itself. The deadline,
  // permits and counters belong to connection_task and serve and play no part here.
  tcp::socket socket = co_await listener.async_accept(asio::use_awaitable);
  co_return co_await server::handle_connection(std::move(socket), server);
}

// ALPN's wire form is one length byte and then the name: "ntske/1" becomes 0x07 followed by its 7
// characters. The single byte limits a name to 255 characters.
std::string wire(std::string_view protocol) {
  return std::string(1, static_cast<char>(protocol.size())) + std::string(protocol);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- the real client against the real server ---------------------------------------------------

struct Served {
  // The port to connect to, and the handle of the accept loop. The loop runs until aborted, so
  // each test ends with abort_and_join() on it.
  std::uint16_t port;
  velk_runtime::TaskHandle task;
};

Served start_serving(const asio::any_io_executor& ex, std::shared_ptr<KeServer> server,
                     std::shared_ptr<KeThreads> threads = nullptr) {
  tcp::acceptor listener = loopback_listener(ex);
  // Read before the listener is moved into serve(), after which it can no longer be asked.
  const std::uint16_t port = listener.local_endpoint().port();
  return {port, velk_runtime::spawn(ex,
                                    server::serve(std::move(listener), std::move(server),
                                                  std::move(threads)),
                                    "nts-ke test listener")};
}

// 127.0.0.n: every address of 127.0.0.0/8 is the computer itself, so tests can be several
// clients at once.
asio::ip::address_v4 loopback(std::uint8_t n) {
  return asio::ip::address_v4(asio::ip::address_v4::bytes_type{127, 0, 0, n});
}

// A TCP connection to `at` from address `from` that never starts TLS.
awaitable<tcp::socket> connect_from(asio::ip::address_v4 from, tcp::endpoint at) {
  tcp::socket s(co_await asio::this_coro::executor);
  s.open(tcp::v4());
  // Binding before connecting fixes the source address, which is what the server's per-address
  // limit looks at; port 0 leaves the source port to the system.
  s.bind(tcp::endpoint(from, 0));
  co_await s.async_connect(at, asio::use_awaitable);
  co_return s;
}

// True when the server closes `s` within `limit` (what it does to a connection it refuses).
awaitable<bool> closed_by_server(tcp::socket& s, std::chrono::steady_clock::duration limit) {
  std::array<std::uint8_t, 1> b{};
  auto r = co_await velk_runtime::with_timeout(
      limit, s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable)));
  // True for an orderly end of stream alone. A timeout leaves `r` without a value, and received
  // data or a reset gives another code, so each of those counts as not closed. Tests use the
  // timeout case to show that a connection is still held.
  co_return r.has_value() && std::get<0>(*r) == asio::error::eof;
}

TEST(KeExchange, ClientAndServerAgreeOnKeysAndEightCookies) {
  asio::io_context ctx;
  auto server = make_server();
  LogCapture log;
  // The server is passed as an argument because a coroutine's parameters are copied into its
  // frame, while lambda captures stay in the closure object and are not kept alive by the
  // coroutine.
  const KeOutcome r = run(ctx, [](std::shared_ptr<KeServer> s) -> awaitable<KeOutcome> {
    auto ex = co_await asio::this_coro::executor;
    Served served = start_serving(ex, s);
    KeOutcome out = co_await client::key_exchange("127.0.0.1", served.port, trusting_client());
    // The client returns once it has its response, which may be before the server has finished
    // closing and raised its counter.
    co_await settle([&] { return s->completed.load() == 1; });
    co_await served.task.abort_and_join();
    co_return out;
  }(server));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->server, "127.0.0.1");
  // The server announced no port, so the client falls back to the NTP port 123.
  EXPECT_EQ(r->port, 123);
  ASSERT_EQ(r->session.cookies.size(), 8u);
  EXPECT_NE(r->session.c2s, r->session.s2c);
  // The server sealed the keys it exported into every cookie: they equal the client's.
  for (const Bytes& c : r->session.cookies) {
    ASSERT_EQ(c.size(), kCookieSize);
    // Opening the cookie with the server's own store shows which keys were sealed into it, without
    // trusting what either side reports.
    const auto keys = open_cookie(*server->cookie_keys, c);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->c2s, r->session.c2s);
    EXPECT_EQ(keys->s2c, r->session.s2c);
  }
  EXPECT_NE(r->session.cookies[0], r->session.cookies[1]);
  EXPECT_EQ(server->completed.load(), 1u);
  EXPECT_EQ(server->failed.load(), 0u);
  EXPECT_EQ(log.count("NTS-KE completed"), 1u);
  EXPECT_EQ(log.count("peer=127.0.0.1:"), 1u);

  // Authenticated NTP with the exchanged keys and cookies: request, verification, reply.
  NtsSession session = r->session;
  // A recognisable transmit time, which the reply has to echo as its origin so that the client can
  // match the two.
  const auto header = velk_core::NtpHeader::client_request(0x0102030405060708ULL);
  auto request = packet::build_client_request(session, header);
  ASSERT_TRUE(request.has_value());
  auto opened = packet::open_client_request(request->packet, *server->cookie_keys);
  ASSERT_TRUE(opened.has_value()) << debug_name(opened.error().kind);
  EXPECT_EQ(opened->cookie_count, 1u);  // a full jar asks for one
  velk_core::NtpHeader reply_header;
  reply_header.version = 4;
  reply_header.mode = 4;
  reply_header.stratum = 1;
  reply_header.origin = header.transmit;
  const Bytes reply = packet::build_server_response(reply_header, *opened, *server->cookie_keys);
  auto checked = packet::check_server_response(session, reply, request->unique_id);
  ASSERT_TRUE(checked.has_value()) << debug_name(checked.error());
  EXPECT_EQ(checked->origin, header.transmit);
  // The request spent one cookie and the reply brought one: 8, then 7, then 8 again.
  EXPECT_EQ(session.cookies.size(), 8u);

  // A cookie the server cannot open earns a NAK, which the client recognises.
  session.cookies.back()[30] ^= 0x01;
  // The request takes its cookie from the back of the jar, the one whose byte was just changed.
  auto bad = packet::build_client_request(session, header);
  auto refused = packet::open_client_request(bad->packet, *server->cookie_keys);
  ASSERT_FALSE(refused.has_value());
  ASSERT_EQ(refused.error().kind, NtsRequestError::BadCookie);
  const Bytes nak = packet::build_nts_nak(header, refused.error().unique_id);
  // 48 bytes of NTP header plus the unique identifier field, 4 bytes of field header and 32 of
  // identifier: 48 + 36 = 84. A NAK carries no authenticator, since the server could not recover
  // the keys.
  EXPECT_EQ(nak.size(), 84u);
  auto nak_checked = packet::check_server_response(session, nak, bad->unique_id);
  ASSERT_FALSE(nak_checked.has_value());
  EXPECT_EQ(nak_checked.error(), NtsReplyError::Nak);
}

// A key exchange is never resumed, so the server sends no session tickets (which cost it more
// than a third of its handshake work); the client's new-session callback would see each one.
TEST(KeExchange, TheServerSendsNoSessionTickets) {
  asio::io_context ctx;
  auto server = make_server();
  TlsClientConfigPtr client_config = trusting_client();
  // Static because the callback below must convert to a plain function pointer and so cannot
  // capture a local variable.
  static std::atomic<int> tickets{0};
  SSL_CTX* cctx = client_config->context.native_handle();
  // OpenSSL calls the new-session callback on a client just when client caching is enabled.
  // Without this mode the count would stay 0 even if tickets arrived.
  SSL_CTX_set_session_cache_mode(cctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(cctx, [](SSL*, SSL_SESSION*) {
    tickets.fetch_add(1);
    // Returning 0 tells OpenSSL that the callback took no reference to the session, so the library
    // remains responsible for freeing it.
    return 0;  // not kept
  });
  const KeOutcome r = run(
      ctx, [](std::shared_ptr<KeServer> s, TlsClientConfigPtr c) -> awaitable<KeOutcome> {
        auto ex = co_await asio::this_coro::executor;
        Served served = start_serving(ex, s);
        KeOutcome out = co_await client::key_exchange("127.0.0.1", served.port, c);
        co_await served.task.abort_and_join();
        co_return out;
      }(server, client_config));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Tickets sent after the handshake would precede the response in the same ordered stream, so the
  // client would have processed them before the exchange returned.
  EXPECT_EQ(tickets.load(), 0);
}

TEST(KeExchange, DnsNameWithSniAndAnnouncedPort) {
  asio::io_context ctx;
  auto server = make_server(4123);
  const KeOutcome r = run(ctx, [](std::shared_ptr<KeServer> s) -> awaitable<KeOutcome> {
    auto ex = co_await asio::this_coro::executor;
    Served served = start_serving(ex, s);
    KeOutcome out = co_await client::key_exchange("localhost", served.port, trusting_client());
    co_await served.task.abort_and_join();
    co_return out;
  }(server));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // No NTP server name was announced, so the result holds the address actually connected to and
  // not the name "localhost".
  EXPECT_EQ(r->server, "127.0.0.1");
  EXPECT_EQ(r->port, 4123);
  EXPECT_EQ(r->session.cookies.size(), 8u);
}

TEST(KeExchange, UntrustedCertificateIsAnIoErrorOnBothSides) {
  asio::io_context ctx;
  auto server = make_server();
  // Made without the test certificate as CA file, so the client has no reason to trust the server.
  auto untrusting = *nts_tls_client_config(std::nullopt);
  const KeOutcome r = run(ctx, [](std::shared_ptr<KeServer> s, TlsClientConfigPtr c) -> awaitable<KeOutcome> {
    auto ex = co_await asio::this_coro::executor;
    Served served = start_serving(ex, s);
    KeOutcome out = co_await client::key_exchange("127.0.0.1", served.port, c);
    // The client gives up first; the server learns of it from the alert or the closed connection,
    // and its counter follows a little later.
    co_await settle([&] { return s->failed.load() == 1; });
    co_await served.task.abort_and_join();
    co_return out;
  }(server, untrusting));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), KeError::Kind::Io) << r.error().display();
  EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(server->failed.load(), 1u);
  EXPECT_EQ(server->completed.load(), 0u);
}

TEST(KeExchange, InvalidServerNamesAreRefusedBeforeConnecting) {
  asio::io_context ctx;
  for (const char* host : {"bad name", "", "-x.example", "[::1]", "a..b", "1.2.3"}) {
    // No server is started for this test: the name is checked before any connection is made, so a
    // protocol error and not an I/O error must come back.
    const KeOutcome r = run(ctx, client::exchange(host, 4460, trusting_client()));
    ASSERT_FALSE(r.has_value()) << host;
    EXPECT_EQ(r.error(), KeError::protocol(fmt::format("invalid server name \"{}\"", host)));
  }
  // A final dot marks a fully qualified name and is accepted, as are underscores and hyphens
  // inside a label; a leading hyphen, as in the list above, is not.
  EXPECT_TRUE(client::valid_dns_name("time.example.com."));
  EXPECT_TRUE(client::valid_dns_name("a_b-c.example"));
}

TEST(KeExchange, PeerAddressTexts) {
  using asio::ip::make_address;
  EXPECT_EQ(client::address_text(make_address("192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(client::address_text(make_address("2001:db8:0:0:0:0:0:1")), "2001:db8::1");
  // An IPv4 address mapped into IPv6 is written as plain IPv4, and in the next case the scope id
  // after the percent sign is dropped.
  EXPECT_EQ(client::address_text(make_address("::ffff:192.0.2.7")), "192.0.2.7");
  EXPECT_EQ(client::address_text(make_address("fe80::1%1")), "fe80::1");
}

// ---- the server against raw clients ------------------------------------------------------------

struct ServerSide {
  // Both ends of a single exchange: what handle_connection returned and what the client saw on the
  // wire. Several cases need the two together, because the server can answer and still report an
  // error.
  ServerOutcome outcome;
  RawReply reply;
};

ServerSide exchange_with_server(std::string alpn, std::vector<Bytes> chunks, Ending ending) {
  asio::io_context ctx;
  auto server = make_server();
  return run(ctx, [](std::shared_ptr<KeServer> s, std::string a, std::vector<Bytes> c,
                     Ending e) -> awaitable<ServerSide> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener = loopback_listener(ex);
    const std::uint16_t port = listener.local_endpoint().port();
    // The && operator runs both coroutines on one loop and resumes when both are done, yielding
    // their results in operand order. The listener already exists, so the client may connect
    // before the accept has started.
    auto [outcome, reply] =
        co_await (serve_one(listener, s) && raw_client(port, std::move(a), std::move(c), e));
    co_return ServerSide{std::move(outcome), std::move(reply)};
  }(server, std::move(alpn), std::move(chunks), ending));
}

TEST(KeServerSide, AlpnOtherThanNtskeGetsAlert120) {
  const ServerSide s = exchange_with_server(wire("http/1.1"), {}, Ending::Nothing);
  ASSERT_FALSE(s.outcome.has_value());
  EXPECT_EQ(s.outcome.error().kind(), KeError::Kind::Io);
  // True here means that the handshake failed.
  EXPECT_TRUE(s.reply.handshake);
  EXPECT_NE(s.reply.handshake.message().find("no application protocol"), std::string::npos)
      << s.reply.handshake.message();
}

TEST(KeServerSide, NoAlpnCompletesTheHandshakeThenFails) {
  // When a client offers no ALPN, OpenSSL does not call the server's selection callback, so the
  // handshake succeeds. The server has to notice the missing protocol itself, and it closes
  // without answering the request.
  const ServerSide s = exchange_with_server("", {ke::client_request()}, Ending::Nothing);
  EXPECT_FALSE(s.reply.handshake);
  ASSERT_FALSE(s.outcome.has_value());
  EXPECT_EQ(s.outcome.error(), KeError::protocol("client did not offer ALPN ntske/1"));
  EXPECT_TRUE(s.reply.received.empty());
}

TEST(KeServerSide, RequestTable) {
  const Bytes request = ke::client_request();
  // Cuts off the 4-byte End of Message record, inserts a Warning record and puts the end back. In
  // 0x80 0x03 the top bit marks the record as critical and 3 is its type; then come the length 2
  // and the body 0x0001. The request grows from 16 to 22 bytes.
  const Bytes critical_warning = concat({Bytes(request.begin(), request.end() - 4),
                                         Bytes{0x80, 0x03, 0x00, 0x02, 0x00, 0x01},
                                         Bytes{0x80, 0x00, 0x00, 0x00}});
  std::vector<Bytes> bytewise;
  for (std::uint8_t b : request) bytewise.push_back(Bytes{b});
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    Ending ending;
    std::optional<KeError> error;  // of the server's exchange
    std::size_t reply_size;        // 0: nothing but the close
    std::optional<Bytes> reply;
  };
  // The sizes follow from the records, each with a 4-byte header. A full response has two records
  // of 6 bytes, eight cookies of 4 + 104 and a 4-byte end: 12 + 864 + 4 = 880. An error response
  // has a 6-byte error record and the end: 10. The critical warning is answered with an error, yet
  // the exchange itself counts as a success, whereas data after the end is both answered and
  // reported.
  const Case cases[] = {
      {"request", {request}, Ending::Nothing, std::nullopt, 880, std::nullopt},
      {"request one byte at a time", bytewise, Ending::Nothing, std::nullopt, 880, std::nullopt},
      {"critical warning", {critical_warning}, Ending::Nothing, std::nullopt, 10,
       ke::error_response(0)},
      {"byte after End of Message", {concat({request, Bytes{0}})}, Ending::Nothing,
       KeError::protocol("data after End of Message"), 10, ke::error_response(1)},
      {"half a request, close_notify", {Bytes(request.begin(), request.begin() + 8)},
       Ending::CloseNotify, KeError::protocol("client closed before End of Message"), 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerSide s = exchange_with_server(wire("ntske/1"), c.chunks, c.ending);
    if (c.error) {
      ASSERT_FALSE(s.outcome.has_value());
      EXPECT_EQ(s.outcome.error(), *c.error);
    } else {
      EXPECT_TRUE(s.outcome.has_value()) << s.outcome.error().display();
    }
    EXPECT_EQ(s.reply.received.size(), c.reply_size);
    if (c.reply) {
      EXPECT_EQ(s.reply.received, *c.reply);
    }
    if (c.reply_size > 0) {
      // Asio reports eof for a TLS stream just when close_notify arrived; a bare TCP close would
      // appear as a truncated stream.
      EXPECT_EQ(s.reply.end, asio::error::eof);  // closed with close_notify
    }
  }
  // A bare TCP close in the middle of a request is an I/O error, not a clean close.
  const ServerSide bare =
      exchange_with_server(wire("ntske/1"), {Bytes(request.begin(), request.begin() + 8)},
                           Ending::BareClose);
  ASSERT_FALSE(bare.outcome.has_value());
  EXPECT_EQ(bare.outcome.error().kind(), KeError::Kind::Io) << bare.outcome.error().display();
}

// ---- the client against raw servers ------------------------------------------------------------

KeOutcome exchange_with_client(bool alpn, std::vector<Bytes> chunks, Ending ending,
                               milliseconds deadline = milliseconds(10000)) {
  // Runs one client exchange against a scripted server. raw_server returns nothing, so the &&
  // below yields the client's outcome alone, but it still waits until the server coroutine has
  // ended.
  asio::io_context ctx;
  return run(ctx, [](bool a, std::vector<Bytes> c, Ending e, milliseconds d) -> awaitable<KeOutcome> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener = loopback_listener(ex);
    const std::uint16_t port = listener.local_endpoint().port();
    KeOutcome out = co_await (raw_server(listener, a, std::move(c), e) &&
                              client::key_exchange_within(d, "127.0.0.1", port, trusting_client()));
    co_return out;
  }(alpn, std::move(chunks), ending, deadline));
}

TEST(KeClientSide, ResponseTable) {
  // The cookies are filler: the client cannot open cookies and has to hand them on unchanged, so
  // their contents need no meaning.
  const Bytes response = ke::server_response({Bytes(104, 1), Bytes(104, 2)}, std::nullopt);
  // Written record by record as body, type and critical flag: next protocol 0, algorithm 15
  // (AES-SIV-CMAC-256), an NTP server name, one cookie of 100 bytes and the end. It shows that the
  // client accepts a cookie length other than this server's 104.
  const Bytes named = ke::serialize_records(
      {KeRecord{{0, 0}, 1, true}, KeRecord{{0, 15}, 4, true},
       KeRecord{Bytes{'n', 't', 'p', '.', 'e', 'x'}, 6, true}, KeRecord{Bytes(100, 3), 5, false},
       KeRecord{{}, 0, true}});
  std::vector<Bytes> split;  // cut inside a header and inside a body
  split.emplace_back(response.begin(), response.begin() + 2);
  split.emplace_back(response.begin() + 2, response.begin() + 30);
  split.emplace_back(response.begin() + 30, response.end());
  const Bytes partial(response.begin(), response.begin() + 20);
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    Ending ending;
    std::optional<KeError> error;
    // Used where the message comes from the TLS or socket library, so just the kind can be
    // compared. With both `error` and `kind` empty the exchange has to succeed.
    std::optional<KeError::Kind> kind;
  };
  const Case cases[] = {
      {"split response", split, Ending::CloseNotify, std::nullopt, std::nullopt},
      {"byte after End of Message", {concat({response, Bytes{0}})}, Ending::CloseNotify,
       KeError::protocol("data after End of Message"), std::nullopt},
      {"close_notify before the end", {partial}, Ending::CloseNotify,
       KeError::protocol("connection closed before End of Message"), std::nullopt},
      {"bare close before the end", {partial}, Ending::BareClose, std::nullopt, KeError::Kind::Io},
      {"server error", {ke::error_response(1)}, Ending::CloseNotify, KeError::server_error(1),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeOutcome r = exchange_with_client(true, c.chunks, c.ending);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else if (c.kind) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.kind) << r.error().display();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      // Comparing the whole list also proves that the order was kept and that the cuts between
      // chunks lost no bytes.
      EXPECT_EQ(r->session.cookies, (std::vector<Bytes>{Bytes(104, 1), Bytes(104, 2)}));
    }
  }
  const KeOutcome n = exchange_with_client(true, {named}, Ending::CloseNotify);
  ASSERT_TRUE(n.has_value()) << n.error().display();
  // The announced name is returned as text instead of the address connected to; no port record
  // came with it, so the port stays 123.
  EXPECT_EQ(n->server, "ntp.ex");
  EXPECT_EQ(n->port, 123);
  EXPECT_EQ(n->session.cookies.size(), 1u);
}

TEST(KeClientSide, ServerWithoutAlpnIsRefusedAfterTheHandshake) {
  // No chunks are scripted, since the client must stop right after the handshake, before it sends
  // or reads a record.
  const KeOutcome r = exchange_with_client(false, {}, Ending::Nothing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KeError::protocol("server did not negotiate ALPN ntske/1"));
}

TEST(KeClientSide, SilentServerTimesOut) {
  // The server reads the request and then stays silent for 600 ms, so the 300 ms limit is what
  // ends the exchange.
  const KeOutcome r = exchange_with_client(true, {}, Ending::Hang, milliseconds(300));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), KeError::timeout());
}

// ---- the accept loop ---------------------------------------------------------------------------

TEST(KeServe, SilentClientTimesOutAndCountsAsFailed) {
  asio::io_context ctx;
  auto server = make_server();
  LogCapture log;
  run(ctx, [](std::shared_ptr<KeServer> s) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener = loopback_listener(ex);
    tcp::socket client(ex);
    // The connection completes in the listen queue, before anything accepts it, so one coroutine
    // can play both sides in turn.
    co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
    tcp::socket accepted = co_await listener.async_accept(asio::use_awaitable);
    velk_runtime::Semaphore permits(ex, 1);
    const tcp::endpoint peer = accepted.remote_endpoint();
    // Awaited directly instead of through serve(), which makes it possible to pass 200 ms in place
    // of the 10-second default. The client socket stays open throughout, so the deadline is what
    // ends the task, and the permit is checked after the task has returned.
    co_await server::connection_task(std::move(accepted), peer, s, *permits.try_acquire(),
                                     milliseconds(200));
    EXPECT_EQ(permits.available(), 1u);  // given back
  }(server));
  EXPECT_EQ(server->failed.load(), 1u);
  EXPECT_EQ(log.count("NTS-KE timed out"), 1u);
}

TEST(KeServe, RefusedPeersAreClosedWithoutTlsOrCounting) {
  asio::io_context ctx;
  auto server = make_server(std::nullopt, [](const asio::ip::address& a) { return !a.is_loopback(); });
  const KeOutcome r = run(ctx, [](std::shared_ptr<KeServer> s) -> awaitable<KeOutcome> {
    auto ex = co_await asio::this_coro::executor;
    Served served = start_serving(ex, s);
    KeOutcome out = co_await client::key_exchange("127.0.0.1", served.port, trusting_client());
    co_await served.task.abort_and_join();
    co_return out;
  }(server));
  ASSERT_FALSE(r.has_value());
  // The client sees its connection close during the handshake, which it reports as an I/O error;
  // the server treats the refusal as no exchange at all and leaves both counters alone.
  EXPECT_EQ(r.error().kind(), KeError::Kind::Io) << r.error().display();
  EXPECT_EQ(server->completed.load() + server->failed.load(), 0u);
}

TEST(KeServe, PermitsLimitConnectionsPerListener) {
  asio::io_context ctx;
  auto server = make_server();
  LogCapture log;
  run(ctx, [](std::shared_ptr<KeServer> s, const LogCapture* capture) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Served served = start_serving(ex, s);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), served.port);
    // 256 connections that never start TLS hold every permit, 16 from each of 16 addresses
    // (one address gets no more than its share); the first ones come from 127.0.0.1.
    constexpr std::size_t kAddresses = server::kPermitsPerListener / server::kPermitsPerAddress;
    std::vector<tcp::socket> holders;
    for (std::size_t i = 0; i < server::kPermitsPerListener; ++i) {
      const auto from = loopback(static_cast<std::uint8_t>(1 + i / server::kPermitsPerAddress));
      holders.push_back(co_await connect_from(from, at));
    }
    // An address that holds nothing yet is refused too: the listener is full.
    tcp::socket extra = co_await connect_from(loopback(1 + kAddresses), at);
    EXPECT_TRUE(co_await closed_by_server(extra, std::chrono::seconds(5)));
    EXPECT_EQ(capture->count("NTS-KE overloaded; dropping connection"), 1u);

    // One holder leaves; its task ends and a real exchange gets through.
    holders.front().close();
    // A holder that leaves without a handshake counts as failed, so the counter shows that the
    // server has noticed the departure.
    co_await settle([&] { return s->failed.load() == 1; });
    KeOutcome out = co_await client::key_exchange("127.0.0.1", served.port, trusting_client());
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
    holders.clear();
    // The first holder and the 255 just closed make 256 failures. The extra connection was refused
    // before it got a permit and is not among them.
    co_await settle([&] { return s->failed.load() == server::kPermitsPerListener; });
    co_await served.task.abort_and_join();
  }(server, &log));
  EXPECT_EQ(server->completed.load(), 1u);
  EXPECT_EQ(server->failed.load(), server::kPermitsPerListener);
}

TEST(KeServe, OneAddressHoldsAtMostItsShareOfThePermits) {
  asio::io_context ctx;
  auto server = make_server();
  LogCapture log;
  run(ctx, [](std::shared_ptr<KeServer> s, const LogCapture* capture) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Served served = start_serving(ex, s);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), served.port);
    // One client opens 256 connections and sends nothing: it keeps its share, the rest of its
    // connections are closed at once.
    std::vector<tcp::socket> idle;
    for (std::size_t i = 0; i < server::kPermitsPerListener; ++i) {
      idle.push_back(co_await connect_from(loopback(2), at));
    }
    EXPECT_TRUE(co_await closed_by_server(idle.back(), std::chrono::seconds(5)));
    co_await settle([&] {
      return capture->count("NTS-KE overloaded; dropping connection") ==
             server::kPermitsPerListener - server::kPermitsPerAddress;
    });
    EXPECT_EQ(capture->count("NTS-KE overloaded; dropping connection"),
              server::kPermitsPerListener - server::kPermitsPerAddress);
    // The first connection has a permit, so the wait runs into its 50 ms limit without seeing a
    // close.
    EXPECT_FALSE(co_await closed_by_server(idle.front(), milliseconds(50)));

    // Meanwhile another address completes a key exchange.
    KeOutcome out = co_await client::key_exchange("127.0.0.1", served.port, trusting_client());
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());

    // A share given back can be taken again.
    idle.front().close();
    co_await settle([&] { return s->failed.load() == 1; });
    tcp::socket again = co_await connect_from(loopback(2), at);
    // Staying open for 200 ms shows that it was admitted in place of the one that left.
    EXPECT_FALSE(co_await closed_by_server(again, milliseconds(200)));
    idle.clear();
    again.close();
    // Sixteen original holders plus the one admitted later make 17 failures; the 240 dropped
    // connections are not counted.
    co_await settle([&] { return s->failed.load() == server::kPermitsPerAddress + 1; });
    co_await served.task.abort_and_join();
  }(server, &log));
  EXPECT_EQ(server->completed.load(), 1u);
  EXPECT_EQ(server->failed.load(), server::kPermitsPerAddress + 1);
}

// One key exchange whose client leaves as soon as it has read the whole response, with a reset
// (no close_notify): it has all it came for.
awaitable<void> exchange_and_leave(std::uint16_t port, TlsClientConfigPtr config, int& left) {
  // `left` is a reference into the caller's frame, so the caller must wait for the clients before
  // it returns. A failure at any step throws and leaves the count unchanged.
  auto ex = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> stream(ex, config->context);
  co_await stream.lowest_layer().async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await asio::async_write(stream, asio::buffer(ke::client_request()), asio::use_awaitable);
  Bytes buffer;
  for (;;) {
    std::array<std::uint8_t, 4096> chunk{};
    const std::size_t n = co_await stream.async_read_some(asio::buffer(chunk), asio::use_awaitable);
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    // Records may be split over several reads, so the whole buffer is parsed again after each one.
    // Leaving at End of Message means that the server's close_notify is not waited for.
    if (ke::parse_records(buffer).complete()) break;
  }
  // With a linger time of 0, close() discards the connection with a reset instead of the usual
  // orderly end.
  stream.lowest_layer().set_option(asio::socket_base::linger(true, 0));
  stream.lowest_layer().close();
  ++left;
}

// The reset can reach the server before its close_notify or the end of its sending side, which
// then fail; the exchange was complete when the response was sent, and counts so. Eight clients
// at a time keep the server's thread busy, so the reset often comes first.
TEST(KeServe, AClientThatLeavesOnceItHasTheResponseCountsAsCompleted) {
  // Connections run on the pool's thread while the clients and the accept loop run on `ctx`, so
  // the two sides really overlap. Declared first, the pool outlives the server pointer and the
  // loop that use it.
  KeThreadPool pool(1);
  auto server = make_server();
  asio::io_context ctx;
  constexpr int kClients = 8;
  constexpr int kRounds = 25;
  run(ctx, [](std::shared_ptr<KeServer> s, std::shared_ptr<KeThreads> t) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Served served = start_serving(ex, s, t);
    TlsClientConfigPtr config = trusting_client();
    int left = 0;
    for (int c = 0; c < kClients; ++c) {
      asio::co_spawn(
          ex,
          [](std::uint16_t port, TlsClientConfigPtr cfg, int& n) -> awaitable<void> {
            // Each client runs its 25 exchanges one after another, so at most 8 are in progress at
            // once and 8 * 25 = 200 take place in total.
            for (int round = 0; round < kRounds; ++round) co_await exchange_and_leave(port, cfg, n);
          }(served.port, config, left),
          asio::detached);
    }
    // The clients are detached, so an exception in one is not passed on; it would show as a count
    // that stays below 200. The plain int is enough because all clients run on the one thread of
    // `ctx`.
    co_await settle([&] { return left == kClients * kRounds; });
    // Waits for the sum, not for `completed` alone, so an exchange wrongly counted as failed ends
    // the wait at once and shows in the checks below.
    co_await settle([&] { return s->completed.load() + s->failed.load() == kClients * kRounds; });
    co_await served.task.abort_and_join();
  }(server, pool.placement()));
  EXPECT_EQ(server->completed.load(), static_cast<std::uint64_t>(kClients * kRounds));
  EXPECT_EQ(server->failed.load(), 0u);
}

TEST(KeThreads, TheLeastLoadedLoopGetsTheNextConnection) {
  // These contexts are not run; their executors just serve as distinct loops to place connections
  // on.
  asio::io_context a, b, c;
  KeThreads threads({a.get_executor(), b.get_executor(), c.get_executor()});
  // All idle: the first loop, again and again while its connections end at once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(threads.least_loaded(), 0u);
  // Busy ones are passed over for the first with fewer connections.
  std::vector<KeThreads::Seat> seats;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(threads.least_loaded(), i);
    // least_loaded() reserves nothing. The load rises when seat() is called, and the returned Seat
    // has to be kept, since destroying it lowers the load again.
    seats.push_back(threads.seat(threads.least_loaded()));
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(threads.load(i), 1u);
  EXPECT_EQ(threads.least_loaded(), 0u);
  // The loop whose connection ended is the one with room.
  seats.erase(seats.begin() + 1);
  // Erasing the middle element moves the third seat over the second. The move assignment has to
  // give up the seat on loop 1, and the emptied third element must give up nothing when it is
  // destroyed.
  EXPECT_EQ(threads.load(1), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(threads.least_loaded(), 1u);
  EXPECT_EQ(threads.loop(1), asio::any_io_executor(b.get_executor()));
  seats.push_back(threads.seat(1));
  seats.push_back(threads.seat(1));
  EXPECT_EQ(threads.load(1), 2u);
  // The loads are now 1, 2 and 1, so the choice falls on loop 0.
  EXPECT_NE(threads.least_loaded(), 1u);
  seats.clear();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(threads.load(i), 0u);
}

TEST(KeThreads, ExchangesRunOnTheirThreadsAndGiveTheirSeatsBack) {
  KeThreadPool pool(2);
  const std::shared_ptr<KeThreads> threads = pool.placement();
  asio::io_context ctx;
  // A copy of the TLS configuration per thread, the second in a library context of its own.
  auto server = make_server(std::nullopt, [](const asio::ip::address&) { return true; }, 2);
  ASSERT_EQ(server->tls->copies.size(), 2u);
  EXPECT_EQ(server->tls->copies[0]->library, nullptr);
  EXPECT_NE(server->tls->copies[1]->library, nullptr);
  EXPECT_EQ(server->tls->copies[1]->library, library_context(1));
  // An index beyond the number of copies still leads to an existing one: with two copies, 3 gives
  // the one at index 1.
  EXPECT_EQ(&server->tls->context_for(3), &server->tls->copies[1]->context);
  run(ctx, [](std::shared_ptr<KeServer> s, std::shared_ptr<KeThreads> t) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Served served = start_serving(ex, s, t);
    const tcp::endpoint at(asio::ip::address_v4::loopback(), served.port);
    // Two connections in progress at once are on different threads.
    tcp::socket first = co_await connect_from(loopback(1), at);
    tcp::socket second = co_await connect_from(loopback(1), at);
    // Connecting completes before the server has accepted and placed the connection, so the loads
    // need time to rise. With one connection on thread 0, the second goes to thread 1, which has
    // fewer.
    co_await settle([&] { return t->load(0) + t->load(1) == 2; });
    EXPECT_EQ(t->load(0), 1u);
    EXPECT_EQ(t->load(1), 1u);
    first.close();
    second.close();
    // Exchanges, some at once, complete there.
    for (int round = 0; round < 3; ++round) {
      // Both exchanges run at the same time, so three rounds give the 6 completed exchanges
      // expected below.
      auto [x, y] = co_await (
          client::key_exchange("127.0.0.1", served.port, trusting_client()) &&
          client::key_exchange("127.0.0.1", served.port, trusting_client()));
      EXPECT_TRUE(x.has_value() && y.has_value());
    }
    // The counter and the seats are separate pieces of state, so the wait covers both instead of
    // assuming that one implies the other.
    co_await settle([&] { return s->completed.load() == 6 && t->load(0) + t->load(1) == 0; });
    co_await served.task.abort_and_join();
  }(server, threads));
  EXPECT_EQ(server->completed.load(), 6u);
  // These are the two plain TCP connections that were closed without starting TLS.
  EXPECT_EQ(server->failed.load(), 2u);
  EXPECT_EQ(threads->load(0) + threads->load(1), 0u);
}

}  // namespace
}  // namespace velk_nts
