// The dashboard's server on real loopback sockets: answers on the wire, keep-alive, the
// connection cap, the time limits and the body limits.

#include "daemon/dashboard/server.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "daemon/dashboard/tests/dashboard_fixture.hpp"
#include "platform/os.hpp"
#include "runtime/log.hpp"
#include "runtime/net.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace velkd::dashboard {
namespace {

namespace asio = velk_runtime::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::cheap_hash;

// The answer, such as "5 admin", proves that the body arrived whole and that the session cookie
// was understood.
RouteResult echo_body(Request request, SharedDashboardState) {
  co_return text_response(200, std::to_string(request.body.size()) + " " +
                                   (request.user ? request.user->name : "-"));
}

// The co_return after the throw is never reached, but it makes this function a coroutine. Without
// it the exception would leave the plain call itself instead of the coroutine's body.
RouteResult fails(Request, SharedDashboardState) {
  throw std::bad_alloc();
  co_return text_response(200, "unreachable");
}

// An upload handler that holds its request for a while and counts how many run at once.
std::atomic<int> uploads_in_handler{0};
std::atomic<int> most_uploads_in_handler{0};
RouteResult held_upload(Request request, SharedDashboardState) {
  const int now = ++uploads_in_handler;
  int most = most_uploads_in_handler.load();
  while (now > most && !most_uploads_in_handler.compare_exchange_weak(most, now)) {
  }
  co_await velk_runtime::sleep_for(400ms);
  --uploads_in_handler;
  co_return text_response(200, std::to_string(request.body.size()));
}

// The whole query is the time in milliseconds, so "/slow?400" answers after about 400 ms. Without
// a query it answers at once; text that is no number makes stoi throw.
RouteResult slow(Request request, SharedDashboardState) {
  const auto ms = std::stoi(request.query.value_or("0"));
  co_await velk_runtime::sleep_for(std::chrono::milliseconds(ms));
  co_return text_response(200, "slept");
}

// The server on 127.0.0.1 with a port of its own, run by two threads until the test ends.
class ServerHarness {
public:
  explicit ServerHarness(ServeTiming timing, RouteHandler upload = &echo_body) {
    auto routes = standard_routes();
    for (auto& r : routes) {
      if (r.path == "/api/update/upload") r.handler = upload;
    }
    routes.push_back({"GET", "/slow", Access::Public, false, 0, &slow});
    routes.push_back({"GET", "/fails", Access::Public, false, 0, &fails});
    router_ = std::make_shared<Router>(state_, std::move(routes));
    auto listener = velk_runtime::listen_tcp(ctx_.get_executor(),
                                             tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(listener);
    port_ = listener->local_endpoint().port();
    task_ = velk_runtime::spawn(ctx_.get_executor(), serve(std::move(*listener), router_, timing),
                                "dashboard");
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~ServerHarness() {
    task_.abort();
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }

  // A blocking client socket, so client_ctx_ needs no thread to run it. The socket refers to that
  // context and must be gone before the harness: declare it after the server in a test.
  tcp::socket connect() {
    tcp::socket s(client_ctx_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }
  // Signs in through the state directly instead of over the wire, so a test's connection carries
  // nothing but the requests it is about. Each call signs in again.
  std::string cookie() {
    auto token = state_->auth->login(velk_config::IpAddr::v4(127, 0, 0, 1), "admin", "pw");
    EXPECT_TRUE(token);
    return "riduzud_session=" + token.value_or("");
  }
  std::uint16_t port() const { return port_; }

private:
  asio::io_context ctx_;
  // Keeps run() from returning while there is nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  asio::io_context client_ctx_;
  testing::TempDir dir_;
  SharedDashboardState state_ = testing::make_state(dir_.path(), {{"admin", cheap_hash("pw")}});
  std::shared_ptr<Router> router_;
  std::uint16_t port_ = 0;
  velk_runtime::TaskHandle task_;
  std::vector<std::thread> threads_;
};

// Each line in extra needs its own line ending; the blank line that ends the head is added here.
std::string get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", target, extra);
}

// Writes the whole text and throws on an error. The writer threads below use the form with an
// error code instead, because an exception leaving a thread ends the program.
void send(tcp::socket& s, std::string_view text) { asio::write(s, asio::buffer(text)); }

// One answer, or nothing when the server closed the connection first.
std::optional<http::response<http::string_body>> read_answer(tcp::socket& s,
                                                             beast::flat_buffer& buffer) {
  // The caller keeps one buffer per connection: a read may take in the start of the next answer,
  // and a new buffer would lose it. The parser's own body limit is lifted so that it can't be the
  // cause of a failure. Any read or parse error counts as no answer.
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  beast::error_code ec;
  http::read(s, buffer, parser, ec);
  if (ec) return std::nullopt;
  return parser.release();
}

// True when the server closed the connection without sending anything.
bool closed_without_answer(tcp::socket& s) {
  char byte;
  beast::error_code ec;
  // Blocks until a byte arrives or the connection ends; a reset counts as closed too. It reads
  // from the socket itself, so bytes already in a test's buffer go unseen.
  const std::size_t n = s.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && ec;
}

TEST(DashboardServer, AnswersOnTheWireWithKeepAlive) {
  ServerHarness server({});
  auto s = server.connect();
  beast::flat_buffer buffer;
  // Both requests go out in one write, before any answer is read. The server must keep the second
  // while it works on the first and answer in the same order.
  send(s, get("/api/session") + get("/nowhere"));
  auto first = read_answer(s, buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ((*first)[http::field::content_type], "application/json");
  EXPECT_EQ((*first)["Cache-Control"], "no-store");
  EXPECT_FALSE((*first)[http::field::date].empty());
  EXPECT_TRUE(first->body().starts_with(R"({"authenticated":false)"));
  EXPECT_TRUE(first->keep_alive());
  auto second = read_answer(s, buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->result_int(), 404);
  // The explicit length of 0 tells the client where the empty answer ends, which the connection
  // needs to stay usable.
  EXPECT_EQ((*second)[http::field::content_length], "0");

  // HEAD: the length of the GET answer, no body.
  send(s, "HEAD /api/session HTTP/1.1\r\nHost: localhost\r\n\r\n");
  http::response_parser<http::empty_body> head_parser;
  // Tells the parser that no body follows. Otherwise it would trust Content-Length and wait for
  // bytes that a HEAD answer never sends.
  head_parser.skip(true);
  http::read(s, buffer, head_parser);
  EXPECT_EQ(head_parser.get()[http::field::content_length], std::to_string(first->body().size()));

  // HTTP/1.0 without a Host header: 421, then the connection closes.
  send(s, "GET / HTTP/1.0\r\n\r\n");
  auto old = read_answer(s, buffer);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->result_int(), 421);
  EXPECT_EQ(old->body(), "unknown host name; add it to [dashboard] hosts");
  EXPECT_TRUE(closed_without_answer(s));
}

TEST(DashboardServer, DropsThe129thConnection) {
  auto sink = std::make_shared<velk_runtime::log::MemorySink>();
  velk_runtime::log::install(
      {*velk_runtime::log::Filter::parse("velkd::dashboard=debug"), sink});
  ServerHarness server({});
  std::vector<tcp::socket> held;
  // Fills the cap exactly. connect() may return before the server has accepted, so the answer on
  // the last connection is awaited before going on; otherwise the extra one below might not be the
  // 129th.
  for (int i = 0; i < 128; ++i) held.push_back(server.connect());
  // Every held connection is served: one answer on the last proves all were accepted in order.
  beast::flat_buffer buffer;
  send(held.back(), get("/api/session"));
  ASSERT_TRUE(read_answer(held.back(), buffer));

  auto extra = server.connect();
  // Noted while the socket is open, to find this very connection in the log later.
  const auto extra_port = extra.local_endpoint().port();
  send(extra, get("/api/session"));
  EXPECT_TRUE(closed_without_answer(extra));

  // Once one ends, a new connection is served again.
  held.front().close();
  bool served = false;
  // The server learns of the closed connection in its own time, so early attempts may still be
  // dropped. 100 tries with 20 ms between them give it about two seconds.
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    auto next = server.connect();
    send(next, get("/api/session"));
    beast::flat_buffer b;
    served = read_answer(next, b).has_value();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  velk_runtime::log::uninstall();
  bool logged = false;
  for (const auto& line : sink->lines()) {
    // The port tells the extra connection apart from dropped retries, which log the same message
    // with ports of their own.
    logged = logged || line.find("DEBUG velkd::dashboard: dashboard busy; dropping connection peer=127.0.0.1:" +
                                 std::to_string(extra_port)) != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(DashboardServer, HeadTimeoutClosesWithoutAnswer) {
  ServeTiming timing;
  // One limit covers all three cases below: no bytes, half a head, and waiting for the next
  // request. The reads have no limit of their own, so the test would hang if the server kept a
  // connection open.
  timing.header_timeout = 300ms;
  ServerHarness server(timing);
  // Nothing sent.
  auto silent = server.connect();
  EXPECT_TRUE(closed_without_answer(silent));
  // Half a head.
  auto partial = server.connect();
  send(partial, "GET / HTTP/1.1\r\nHost: loc");
  EXPECT_TRUE(closed_without_answer(partial));
  // Idle after an answer.
  auto idle = server.connect();
  beast::flat_buffer buffer;
  send(idle, get("/api/session"));
  ASSERT_TRUE(read_answer(idle, buffer));
  EXPECT_TRUE(closed_without_answer(idle));
}

TEST(DashboardServer, LifetimeEndsGracefully) {
  ServeTiming timing;
  // Life and grace add up: after about 600 ms no new request is taken on, and at about 1200 ms
  // whatever still runs is cut off.
  timing.lifetime = 600ms;
  timing.grace = 600ms;
  ServerHarness server(timing);
  // A request in progress when the life ends is still answered, then the connection closes.
  auto s = server.connect();
  beast::flat_buffer buffer;
  send(s, get("/slow?400"));
  ASSERT_TRUE(read_answer(s, buffer));
  send(s, get("/slow?500"));  // starts at about 400 ms, ends after the life at about 900 ms
  auto late = read_answer(s, buffer);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body(), "slept");
  // The answer itself announces the close, so the client knows not to send another request.
  EXPECT_FALSE(late->keep_alive());
  EXPECT_TRUE(closed_without_answer(s));
  // One that would outlast the grace period is dropped.
  auto t = server.connect();
  // Would need 3000 ms, far past the 1200 ms of life and grace together, so the connection closes
  // with no answer.
  send(t, get("/slow?3000"));
  EXPECT_TRUE(closed_without_answer(t));
}

TEST(DashboardServer, BodyOverTheLimitByItsLength) {
  ServerHarness server({});
  const std::string session = "Cookie: " + server.cookie() + "\r\n";
  struct Case {
    std::string route;
    std::string extra;  // further header lines
    std::size_t size;
    int status;
  };
  const Case cases[] = {
      // The public sign-in route takes a few KiB...
      {"/api/login", "", 3'000'000, 413},
      {"/api/login", "", kLoginBodyLimit + 1, 413},
      {"/api/login", "", kLoginBodyLimit, 400},  // read, and not JSON
      // ...the private routes 2 MiB.
      {"/api/password", session, 1'000'000, 400},
      {"/api/password", session, 3'000'000, 413},
  };
  for (const auto& c : cases) {
    const std::string where = c.route + " " + std::to_string(c.size);
    auto s = server.connect();
    beast::flat_buffer buffer;
    const std::string big(c.size, 'x');
    send(s, fmt::format("POST {} HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n{}"
                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                        c.route, c.extra, big.size()));
    std::thread writer([&] {
      beast::error_code ec;
      asio::write(s, asio::buffer(big), ec);
    });
    auto answer = read_answer(s, buffer);
    writer.join();
    ASSERT_TRUE(answer) << where;
    EXPECT_EQ(answer->result_int(), c.status) << where;
    if (c.status == 413) {
      EXPECT_EQ(answer->body(), "Failed to buffer the request body: length limit exceeded");
    }
  }
}

TEST(DashboardServer, ChunkedBodyOverTheLimit) {
  ServerHarness server({});
  // Found while reading.
  auto c = server.connect();
  std::string chunked = "POST /api/login HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Over the sign-in route's few KiB, in chunks each under it.
  for (int i = 0; i < 3; ++i) chunked += fmt::format("1000\r\n{}\r\n", std::string(0x1000, 'x'));
  chunked += "0\r\n\r\n";
  std::thread chunk_writer([&] {
    beast::error_code ec;
    asio::write(c, asio::buffer(chunked), ec);
  });
  beast::flat_buffer cb;
  auto chunked_refused = read_answer(c, cb);
  chunk_writer.join();
  ASSERT_TRUE(chunked_refused);
  EXPECT_EQ(chunked_refused->result_int(), 413);
}

TEST(DashboardServer, LargeUploadReachesItsHandler) {
  ServerHarness server({});
  auto u = server.connect();
  // Wine's sockets pass every transfer through its server process: a smaller body there, still
  // far over the default limit.
  const std::size_t size = velk_platform::running_under_wine() ? 8'000'000 : 100'000'000;
  const std::string upload(size, 'u');
  send(u, fmt::format("POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                      "Cookie: {}\r\nContent-Type: application/octet-stream\r\n"
                      "Content-Length: {}\r\n\r\n",
                      server.cookie(), upload.size()));
  // Written in full before reading the answer, with no second thread: the server reads an accepted
  // body to its end, so the write can finish.
  send(u, upload);
  beast::flat_buffer ub;
  auto accepted = read_answer(u, ub);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->body(), std::to_string(size) + " admin");
  // The body was read to its end, so the next request would start at the right place and the
  // connection can stay open.
  EXPECT_TRUE(accepted->keep_alive());
}

TEST(DashboardServer, UploadsAreReadOneAtATime) {
  ServeTiming timing;
  // Shorter than the handler holds an upload: a wait for the turn does not count against it.
  timing.body_timeout = 300ms;
  ServerHarness server(timing, &held_upload);
  const std::string cookie = server.cookie();
  const std::string body(100'000, 'u');
  std::vector<tcp::socket> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(server.connect());
    send(uploads.back(),
         fmt::format("POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                     "Cookie: {}\r\nContent-Length: {}\r\n\r\n{}",
                     cookie, body.size(), body));
  }
  for (auto& u : uploads) {
    beast::flat_buffer buffer;
    auto answer = read_answer(u, buffer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), std::to_string(body.size()));
  }
  EXPECT_EQ(most_uploads_in_handler.load(), 1);
}

TEST(DashboardServer, HostWithAControlByteIsMisdirected) {
  ServerHarness server({});
  for (std::string bad : {"local\x7Fhost", "local\x01host", "localhost:81\x1B"}) {
    auto s = server.connect();
    beast::flat_buffer buffer;
    send(s, "GET /api/session HTTP/1.1\r\nHost: " + bad + "\r\nAccept: */*\r\n\r\n");
    auto answer = read_answer(s, buffer);
    ASSERT_TRUE(answer) << bad;
    EXPECT_EQ(answer->result_int(), 421) << bad;
    EXPECT_EQ(answer->body(), "unknown host name; add it to [dashboard] hosts");
  }
}

TEST(DashboardServer, RefusedRequestsLeaveTheirBodyUnread) {
  ServerHarness server({});
  // Announces 128 MiB that are never sent in full. A server that waited for them could not answer
  // in these tests.
  const std::string huge = "Content-Type: application/octet-stream\r\nContent-Length: 134217728\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"no session", "POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n", 401},
      {"wrong host", "POST /api/update/upload HTTP/1.1\r\nHost: evil.example\r\nX-RiduZUD: 1\r\n", 421},
      {"no cross-site header", "POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\n", 403},
      {"unknown path", "POST /api/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n", 404},
  };
  for (const auto& c : cases) {
    // Asked to confirm first, the server answers the refusal instead of "100 Continue"...
    auto s = server.connect();
    beast::flat_buffer buffer;
    send(s, c.head + huge + "Expect: 100-continue\r\n\r\n");
    auto refused = read_answer(s, buffer);
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->result_int(), c.status) << c.name;
    // The connection can't be reused: with the body unread, whatever came next could be taken for
    // either the rest of it or a new request.
    EXPECT_FALSE(refused->keep_alive()) << c.name;
    // ...and ends the connection after it, the announced body never read.
    EXPECT_TRUE(closed_without_answer(s)) << c.name;

    // Sent without asking, the body is not waited for either.
    auto t = server.connect();
    // Sends 100,000 of the 134,217,728 bytes announced. An answer therefore shows that the server
    // did not wait for the rest.
    send(t, c.head + huge + "\r\n" + std::string(100'000, 'x'));
    beast::flat_buffer tb;
    auto answered = read_answer(t, tb);
    ASSERT_TRUE(answered) << c.name;
    EXPECT_EQ(answered->result_int(), c.status) << c.name;
  }

  // A signed-in upload gets its "100 Continue", then its answer.
  auto u = server.connect();
  send(u, "POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\nCookie: " +
              server.cookie() + "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  beast::flat_buffer ub;
  http::response_parser<http::empty_body> interim;
  // Reads just the head of the interim answer. The final answer follows on the same connection, so
  // ub is used again for it.
  http::read_header(u, ub, interim);
  EXPECT_EQ(interim.get().result_int(), 100);
  // The five bytes go out after the "100 Continue" has been seen, as a client that asks first
  // would do it.
  send(u, "hello");
  auto done = read_answer(u, ub);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body(), "5 admin");
  EXPECT_TRUE(done->keep_alive());
}

TEST(DashboardServer, LateBodiesEndTheConnection) {
  ServeTiming timing;
  timing.body_timeout = 300ms;
  timing.upload_min_rate = 10;  // each byte of an upload buys it 100 ms more
  // Longer than the bounds of 5 and 6 seconds checked below, so a connection that ends within them
  // was closed by the body's time limit and not by its lifetime.
  timing.lifetime = 8s;
  ServerHarness server(timing);
  // Sends the head, then single bytes with a pause after each, and returns the answer, if any,
  // with the time taken. The loop stops early once a write fails, which is how the client notices
  // that the server has closed.
  const auto trickle = [&](const std::string& head, std::size_t bytes, auto pause) {
    auto s = server.connect();
    send(s, head);
    const auto start = std::chrono::steady_clock::now();
    beast::error_code ec;
    for (std::size_t i = 0; i < bytes && !ec; ++i) {
      asio::write(s, asio::buffer("x", 1), ec);
      std::this_thread::sleep_for(pause);
    }
    beast::flat_buffer buffer;
    auto answer = read_answer(s, buffer);
    return std::make_pair(answer, std::chrono::steady_clock::now() - start);
  };
  const std::string login = "POST /api/login HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                            "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n";
  // A JSON body one byte every 100 ms: closed without an answer once its time is up.
  auto [late, late_took] = trickle(login, 30, 100ms);
  // The 30 bytes would take about 3 seconds, far over the 300 ms allowed. The minimum rate is for
  // uploads, so bytes of a JSON body buy no extra time.
  EXPECT_FALSE(late);
  EXPECT_LT(late_took, 5s);

  // An upload that keeps ahead of the minimum rate is read whole; one that falls behind is not.
  const std::string upload = "POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                             "Cookie: " + server.cookie() + "\r\nContent-Length: 12\r\n\r\n";
  // The last of the 12 bytes leaves after about 550 ms, past the base 300 ms. It is still in time
  // because each byte adds 100 ms and costs just 50.
  auto steady = trickle(upload, 12, 50ms).first;
  ASSERT_TRUE(steady);
  EXPECT_EQ(steady->body(), "12 admin");
  const std::string slow_upload = "POST /api/update/upload HTTP/1.1\r\nHost: localhost\r\nX-RiduZUD: 1\r\n"
                                  "Cookie: " + server.cookie() + "\r\nContent-Length: 100\r\n\r\n";
  // Each byte costs 150 ms and adds 100, so the upload loses 50 ms a byte and uses up its 300 ms
  // after about six bytes, at some 900 ms. It also announces 100 bytes, so the 30 sent could never
  // complete it.
  auto [behind, behind_took] = trickle(slow_upload, 30, 150ms);
  EXPECT_FALSE(behind);
  EXPECT_LT(behind_took, 6s);
}

TEST(DashboardServer, AFailingHandlerEndsOnlyItsRequest) {
  ServerHarness server({});
  auto s = server.connect();
  beast::flat_buffer buffer;
  // The second request is already on its way when the first one fails, so its answer shows that
  // the connection outlives the exception.
  send(s, get("/fails") + get("/api/session"));
  auto failed = read_answer(s, buffer);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result_int(), 500);
  // The client gets a fixed text; nothing of the exception shows in the answer.
  EXPECT_EQ(failed->body(), "Internal error.");
  auto next = read_answer(s, buffer);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->result_int(), 200);
}

}  // namespace
}  // namespace velkd::dashboard
