// The dashboard's accept loop and connection service over Boost.Beast. This is the one file of
// the dashboard that sees the HTTP library; filters and handlers see plain requests and answers.

#include "daemon/dashboard/server.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "config/asio_address.hpp"
#include "platform/pages.hpp"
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

// After a body of this size has been answered, the heap's free memory goes back to the system.
constexpr std::size_t kLargeBody = 1024 * 1024;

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

// Reads a request head into `parser`, as http::async_read_header does, with the control bytes
// of its Host lines marked before the parser sees them (see mark_host_control_bytes). What
// follows the head stays in `buffer`.
awaitable<error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                http::request_parser<http::empty_body>& parser) {
  std::size_t searched = 0;  // the head's end is not in the bytes before this
  for (;;) {
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      const std::span<char> bytes(static_cast<char*>(data.data()), data.size());
      const auto end = std::string_view(bytes.data(), bytes.size()).find("\r\n\r\n", searched);
      if (end != std::string_view::npos) mark_host_control_bytes(bytes.first(end + 4));
      searched = bytes.size() < 3 ? 0 : bytes.size() - 3;
      error_code ec;
      buffer.consume(parser.put(data, ec));
      if (ec != http::error::need_more) co_return ec;  // the head, or why it failed
    }
    const std::size_t room = std::min<std::size_t>(
        std::max<std::size_t>(512, buffer.capacity() - buffer.size()), 65536);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// The body of the request in progress. The router asks for it only after the guard, the route
// and the session let the request through, so a refused request costs no buffering; the server
// then knows from this record how the connection may go on.
struct BodyState {
  beast::tcp_stream* stream;
  beast::flat_buffer* buffer;
  http::request_parser<http::empty_body>* head;
  const ServeTiming* timing;
  velk_runtime::Semaphore* upload_turns;  // see ConnectionShare
  Clock::time_point hard_end;
  unsigned version;
  bool expects_continue;
  std::optional<velk_runtime::Semaphore::Permit> turn;
  std::size_t size = 0;  // of the body read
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

// The time limit of a body being read, kept by one timer rather than one set for every read
// (each a system call): when the timer fires it looks at how much has arrived meanwhile and waits
// on to the deadline that buys, or closes the socket, which ends the pending read. The timer's
// handler runs on the connection's executor, so never while the read runs; `stream` tells it
// whether the read is still going on.
struct BodyWatch {
  BodyWatch(asio::any_io_executor ex, const BodyState& st, std::size_t body_limit)
      : stream(st.stream), timing(st.timing), limit(body_limit), hard_end(st.hard_end),
        timer(std::move(ex)) {}
  Clock::time_point deadline() const {
    return std::min(start + body_allowance(*timing, limit, received), hard_end);
  }

  beast::tcp_stream* stream;
  const ServeTiming* timing;
  std::size_t limit;
  Clock::time_point hard_end;
  Clock::time_point start = Clock::now();
  std::size_t received = 0;
  bool passed = false;
  asio::steady_timer timer;
};

void keep_watch(const std::shared_ptr<BodyWatch>& watch) {
  watch->timer.expires_at(watch->deadline());
  watch->timer.async_wait([watch](const error_code& ec) {
    if (ec || watch->stream == nullptr) return;
    if (Clock::now() < watch->deadline()) return keep_watch(watch);
    watch->passed = true;
    error_code ignored;
    watch->stream->socket().close(ignored);
  });
}

// A body of known length, read straight from the socket into its string (past the parser and
// its buffer, which would copy every byte once more). The string's room is reserved at once, so
// it is never moved, and written a step ahead of what has arrived, so the memory in use follows
// the bytes rather than the length the client announced.
awaitable<error_code> read_sized_body(BodyState& st, BodyWatch& watch, std::size_t length,
                                      std::string& out) {
  constexpr std::size_t kStep = 1024 * 1024;
  out.reserve(length);
  // First the bytes that came in with the head.
  const std::size_t early = std::min(st.buffer->size(), length);
  out.assign(static_cast<const char*>(st.buffer->data().data()), early);
  st.buffer->consume(early);
  std::size_t got = early;
  while (got < length) {
    if (out.size() == got) out.resize(std::min(length, got + kStep));
    auto [ec, n] = co_await st.stream->socket().async_read_some(
        asio::buffer(out.data() + got, out.size() - got), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return http::error::partial_message;
    if (ec) co_return ec;
    got += n;
    watch.received = got;
  }
  co_return error_code{};
}

// A body of unknown length (chunked), through the parser, which keeps to the limit.
awaitable<error_code> read_chunked_body(BodyState& st, BodyWatch& watch, std::size_t limit,
                                        std::string& out) {
  http::request_parser<http::buffer_body> parser(std::move(*st.head));
  parser.body_limit(limit);
  std::vector<char> piece(64 * 1024);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await http::async_read_some(*st.stream, *st.buffer, parser,
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    out.append(piece.data(), piece.size() - parser.get().body().size);
    watch.received = out.size();
  }
  co_return error_code{};
}

// Reads the rest of the body into `out` within its time limit; a body that is late ends with
// beast::error::timeout, its socket closed.
awaitable<error_code> read_body_bytes(BodyState& st, std::size_t limit,
                                      boost::optional<std::uint64_t> length, std::string& out) {
  auto watch = std::make_shared<BodyWatch>(co_await asio::this_coro::executor, st, limit);
  keep_watch(watch);
  st.stream->expires_never();  // the watch keeps the time
  error_code ec;
  if (length) {
    ec = co_await read_sized_body(st, *watch, static_cast<std::size_t>(*length), out);
  } else {
    ec = co_await read_chunked_body(st, *watch, limit, out);
  }
  watch->stream = nullptr;
  watch->timer.cancel();
  st.stream->expires_at(st.hard_end);
  if (watch->passed) co_return beast::error::timeout;
  co_return ec;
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
  // The wait for the turn does not count against the body's time: it starts once it is read.
  if (limit > kDefaultBodyLimit && st->upload_turns) {
    st->turn = co_await st->upload_turns->acquire();
  }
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
  std::string body;
  const error_code ec = co_await read_body_bytes(*st, limit, length, body);
  if (ec == beast::error::timeout) {
    st->dropped = true;
    co_return std::unexpected(body_failure(ec));
  }
  if (ec) co_return std::unexpected(body_failure(ec));
  st->read = true;
  st->size = body.size();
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

// The requests of one connection, one after the other, until it ends.
awaitable<void> serve_requests(asio::ip::tcp::socket socket, velk_config::SocketAddr peer,
                               const SharedRouter& router, const ServeTiming& timing,
                               ConnectionShare* share) {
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
    // A slow head, a parse error, a reset or a close: no answer.
    if (const error_code head_ec = co_await read_head(stream, buffer, head_parser)) break;

    // From here the request in progress may take until the end of the grace period.
    stream.expires_at(hard_end);
    const auto& head = head_parser.get();
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool is_head = head.method() == http::verb::head;
    Request request = plain_request(head, peer);
    const auto expect = request.header("Expect");

    BodyState body{&stream,
                   &buffer,
                   &head_parser,
                   &timing,
                   share ? &share->upload_turns : nullptr,
                   hard_end,
                   version,
                   expect && beast::iequals(*expect, "100-continue"),
                   std::nullopt};
    BodyReader read_body = [state = &body](std::size_t limit) {
      return read_request_body(state, limit);
    };
    const bool had_body = !head_parser.is_done();
    auto response = co_await answer(router, std::move(request), std::move(read_body), hard_end);
    body.turn.reset();  // the body is gone with the handler
    if (body.size >= kLargeBody) velk_platform::return_free_heap();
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

}  // namespace

void mark_host_control_bytes(std::span<char> head) {
  std::string_view text(head.data(), head.size());
  auto line = text.find("\r\n");  // past the request line
  while (line != std::string_view::npos && line + 2 < text.size()) {
    const std::size_t start = line + 2;
    line = text.find("\r\n", start);
    const std::size_t end = line == std::string_view::npos ? text.size() : line;
    constexpr std::string_view kName = "host:";
    if (end - start < kName.size() || !iequals_ascii(text.substr(start, kName.size()), kName)) {
      continue;
    }
    for (std::size_t i = start + kName.size(); i < end; ++i) {
      const auto c = static_cast<unsigned char>(head[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7F) head[i] = '\xFF';
    }
  }
}

awaitable<void> serve_connection(asio::ip::tcp::socket socket, velk_config::SocketAddr peer,
                                 velk_runtime::Semaphore::Permit permit, SharedRouter router,
                                 ServeTiming timing, std::shared_ptr<ConnectionShare> share) {
  (void)permit;  // held until this task ends
  if (share) ++share->open;
  co_await serve_requests(std::move(socket), peer, router, timing, share.get());
  // The buffers of a burst of connections are free now: hand them back once the last one ends.
  if (share && --share->open == 0) velk_platform::return_free_heap();
}

void ConnectionTasks::add(velk_runtime::TaskHandle task) {
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const velk_runtime::TaskHandle& t) { return t.finished(); });
  tasks_.push_back(std::move(task));
}

awaitable<void> ConnectionTasks::abort_and_join() {
  std::vector<velk_runtime::TaskHandle> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(tasks_);
  }
  for (const auto& task : tasks) task.abort();
  for (const auto& task : tasks) co_await task.join();
}

awaitable<void> serve(asio::ip::tcp::acceptor listener, SharedDashboardState state,
                      ServeTiming timing, std::shared_ptr<ConnectionTasks> connections) {
  co_await serve(std::move(listener), std::make_shared<const Router>(std::move(state)), timing,
                 std::move(connections));
}

awaitable<void> serve(asio::ip::tcp::acceptor listener, SharedRouter router, ServeTiming timing,
                      std::shared_ptr<ConnectionTasks> connections) {
  velk_runtime::Semaphore permits(listener.get_executor(), timing.max_connections);
  auto share = std::make_shared<ConnectionShare>(listener.get_executor());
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
    auto task = velk_runtime::spawn(connection_ex,
                                    serve_connection(std::move(socket), peer, std::move(*permit),
                                                     router, timing, share),
                                    "dashboard connection");
    if (connections) connections->add(std::move(task));
  }
}

}  // namespace velkd::dashboard
