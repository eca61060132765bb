// The dashboard's accept loop and connection service over Boost.Beast. This is the one file of
// the dashboard that sees the HTTP library; filters and handlers see plain requests and answers.

#include "daemon/dashboard/server.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "config/asio_address.hpp"
#include "platform/time.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace velkd::dashboard {
namespace {

namespace asio = velk_runtime::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = velk_runtime::log;
using velk_runtime::awaitable;
using velk_runtime::error_code;
using Clock = std::chrono::steady_clock;

// The Date header: an IMF-fixdate of the wall clock.
std::string http_date() {
  using namespace std::chrono;
  const auto now = floor<seconds>(velk_platform::wall_now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

Request plain_request(const http::request_header<>& head, const velk_config::SocketAddr& peer) {
  Request r;
  r.method = std::string(head.method_string());
  const std::string_view target = head.target();
  const auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& field : head) {
    r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  r.peer = peer;
  return r;
}

http::response<http::string_body> wire_response(Response r, unsigned version, bool keep_alive,
                                                bool head) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& h : r.headers) res.insert(h.name, h.value);
  res.set(http::field::date, http_date());
  res.body() = std::move(r.body);
  // A HEAD answer keeps the Content-Length of the GET answer that the router put in.
  if (!head) res.prepare_payload();
  res.keep_alive(keep_alive);
  return res;
}

Response body_failure(const error_code& ec) {
  if (ec == http::error::body_limit) {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  return text_response(400, "Failed to buffer the request body: " + ec.message());
}

void close_stream(beast::tcp_stream& stream) {
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

// After an answer to a request whose body was left unread: stop sending and take in what the
// client still sends for a moment, so that closing does not reset the connection before the
// client has read the answer.
awaitable<void> linger_close(beast::tcp_stream& stream, Clock::time_point until) {
  error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.expires_at(std::min(Clock::now() + std::chrono::seconds(2), until));
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (total < 256u * 1024 * 1024) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink),
                                                        asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    total += n;
  }
  stream.socket().close(ec);
}

// The body of the request in progress. The router asks for it only after the guard, the route
// and the session let the request through, so a refused request costs no buffering; the server
// then knows from this record how the connection may go on.
struct BodyState {
  beast::tcp_stream* stream;
  beast::flat_buffer* buffer;
  http::request_parser<http::empty_body>* head;
  const ServeTiming* timing;
  Clock::time_point hard_end;
  unsigned version;
  bool expects_continue;
  bool read = false;     // read whole: the connection can carry another request
  bool dropped = false;  // it came too slowly: the connection ends without an answer
};

// The time a body may take once `received` bytes of it have arrived: a fixed allowance, and for
// a route that takes large bodies (uploads) also time in proportion to what has arrived, so a
// steady upload goes on while a trickle does not hold its connection.
Clock::duration body_allowance(const ServeTiming& timing, std::size_t limit,
                               std::size_t received) {
  Clock::duration allowed = timing.body_timeout;
  if (limit > kDefaultBodyLimit && timing.upload_min_rate > 0) {
    allowed += std::chrono::duration_cast<Clock::duration>(
        std::chrono::microseconds(received * std::uint64_t{1'000'000} / timing.upload_min_rate));
  }
  return allowed;
}

// Reads the rest of the body into `out` within its time limit; the stream's own time-out ends
// the read of a body that is late (beast::error::timeout, the socket then closed).
awaitable<error_code> read_body_bytes(BodyState& st, http::request_parser<http::buffer_body>& parser,
                                      std::size_t limit, std::string& out) {
  std::vector<char> piece(64 * 1024);
  const auto start = Clock::now();
  while (!parser.is_done()) {
    const auto deadline = start + body_allowance(*st.timing, limit, out.size());
    st.stream->expires_at(std::min(deadline, st.hard_end));
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await http::async_read_some(*st.stream, *st.buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    out.append(piece.data(), piece.size() - parser.get().body().size);
  }
  st.stream->expires_at(st.hard_end);
  co_return error_code{};
}

// The router's body reader: 413 at once for a length over the limit; "100 Continue" only now,
// when the request has been let through; then the body within its time limit.
awaitable<BodyResult> read_request_body(BodyState* st, std::size_t limit) {
  if (st->head->is_done()) {
    st->read = true;
    co_return std::string();
  }
  const auto length = st->head->content_length();
  if (length && *length > limit) co_return std::unexpected(body_failure(http::error::body_limit));
  if (st->expects_continue) {
    http::response<http::empty_body> go_on{http::status::continue_, st->version};
    auto [ec, n] = co_await http::async_write(*st->stream, go_on,
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      st->dropped = true;
      co_return std::unexpected(body_failure(ec));
    }
  }
  http::request_parser<http::buffer_body> parser(std::move(*st->head));
  parser.body_limit(limit);
  std::string body;
  if (length) body.reserve(static_cast<std::size_t>(*length));
  const error_code ec = co_await read_body_bytes(*st, parser, limit, body);
  if (ec == beast::error::timeout) {
    st->dropped = true;
    co_return std::unexpected(body_failure(ec));
  }
  if (ec) co_return std::unexpected(body_failure(ec));
  st->read = true;
  co_return body;
}

// The answer of the router, or nothing when the deadline passed first.
awaitable<std::optional<Response>> answer(SharedRouter router, Request request,
                                          BodyReader read_body, Clock::time_point deadline) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  try {
    co_return co_await velk_runtime::with_timeout(
        left, router->handle(std::move(request), std::move(read_body)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    VELK_DEBUG(kDashboardTarget, "dashboard handler failed", log::text("error", e.what()));
  } catch (const std::exception& e) {
    VELK_DEBUG(kDashboardTarget, "dashboard handler failed", log::text("error", e.what()));
  }
  co_return text_response(500, "Internal error.");
}

}  // namespace

awaitable<void> serve_connection(asio::ip::tcp::socket socket, velk_config::SocketAddr peer,
                                 velk_runtime::Semaphore::Permit permit, SharedRouter router,
                                 ServeTiming timing) {
  (void)permit;  // held until this task ends
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool unread_body = false;
  const auto life_end = Clock::now() + timing.lifetime;
  const auto hard_end = life_end + timing.grace;

  for (;;) {
    const auto now = Clock::now();
    if (now >= life_end) break;

    // The request head, within the header time limit (and the connection's life). Its body is
    // left for the router to ask for.
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(kHeaderLimit);
    head_parser.body_limit(boost::none);  // the route decides, when it reads the body
    stream.expires_at(std::min(now + timing.header_timeout, life_end));
    auto [head_ec, head_n] = co_await http::async_read_header(
        stream, buffer, head_parser, asio::as_tuple(asio::use_awaitable));
    (void)head_n;
    if (head_ec) break;  // slow head, parse error, reset or close: no answer

    // From here the request in progress may take until the end of the grace period.
    stream.expires_at(hard_end);
    const auto& head = head_parser.get();
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool is_head = head.method() == http::verb::head;
    Request request = plain_request(head, peer);
    const auto expect = request.header("Expect");

    BodyState body{&stream, &buffer, &head_parser, &timing, hard_end, version,
                   expect && beast::iequals(*expect, "100-continue")};
    BodyReader read_body = [state = &body](std::size_t limit) {
      return read_request_body(state, limit);
    };
    const bool had_body = !head_parser.is_done();
    auto response = co_await answer(router, std::move(request), std::move(read_body), hard_end);
    if (!response || body.dropped) break;  // over its time: dropped whatever its state
    if (had_body && !body.read) {
      // Refused, or a route that takes no body: the rest of the request was never read, so the
      // connection cannot carry another one.
      keep_alive = false;
      unread_body = true;
    }
    keep_alive = keep_alive && Clock::now() < life_end;
    auto wire = wire_response(std::move(*response), version, keep_alive, is_head);
    auto [write_ec, write_n] = co_await http::async_write(stream, wire,
                                                          asio::as_tuple(asio::use_awaitable));
    (void)write_n;
    if (write_ec) break;
    if (!keep_alive) {
      if (unread_body) co_await linger_close(stream, hard_end);
      break;
    }
  }
  close_stream(stream);
}

awaitable<void> serve(asio::ip::tcp::acceptor listener, SharedDashboardState state,
                      ServeTiming timing) {
  co_await serve(std::move(listener), std::make_shared<const Router>(std::move(state)), timing);
}

awaitable<void> serve(asio::ip::tcp::acceptor listener, SharedRouter router, ServeTiming timing) {
  velk_runtime::Semaphore permits(listener.get_executor(), timing.max_connections);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::make_strand(listener.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;  // the task is being aborted
    if (ec) {
      VELK_DEBUG(kDashboardTarget, "dashboard accept error", log::text("error", ec.message()));
      co_await velk_runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    error_code peer_ec;
    const auto endpoint = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      socket.close(peer_ec);
      continue;
    }
    const velk_config::SocketAddr peer(velk_config::from_asio(endpoint.address()),
                                       endpoint.port());
    auto permit = permits.try_acquire();
    if (!permit) {
      VELK_DEBUG(kDashboardTarget, "dashboard busy; dropping connection",
                 log::display("peer", peer));
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    const auto connection_ex = socket.get_executor();
    velk_runtime::spawn(connection_ex,
                        serve_connection(std::move(socket), peer, std::move(*permit), router,
                                         timing),
                        "dashboard connection");
  }
}

}  // namespace velkd::dashboard
