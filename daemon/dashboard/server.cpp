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

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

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

// The answer of the router, or nothing when the deadline passed first.
awaitable<std::optional<Response>> answer(SharedRouter router, Request request,
                                          std::optional<Response> body_error,
                                          Clock::time_point deadline) {
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  try {
    co_return co_await velk_runtime::with_timeout(
        left, router->handle(std::move(request), std::move(body_error)));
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

    // The request head, within the header time limit (and the connection's life).
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(kHeaderLimit);
    head_parser.body_limit(boost::none);  // the route decides, below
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

    std::optional<Response> body_error;
    if (!head_parser.is_done()) {
      const auto limit = router->body_limit(request.method, request.path);
      const std::size_t cap = limit.value_or(kDefaultBodyLimit);
      const auto length = head_parser.content_length();
      if (length && *length > cap) {
        // Not read at all; the connection cannot carry another request after it.
        keep_alive = false;
        unread_body = true;
        if (limit) body_error = body_failure(http::error::body_limit);
      } else {
        if (limit) {
          auto expect = request.header("Expect");
          if (expect && beast::iequals(*expect, "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, version};
            auto [ec, n] = co_await http::async_write(stream, go_on,
                                                      asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) break;
          }
        }
        http::request_parser<http::string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(cap);
        auto [body_ec, body_n] = co_await http::async_read(stream, buffer, body_parser,
                                                           asio::as_tuple(asio::use_awaitable));
        (void)body_n;
        if (body_ec) {
          keep_alive = false;
          unread_body = true;
          // A route that reads no body answers anyway; the connection ends after it.
          if (limit) body_error = body_failure(body_ec);
        } else if (limit) {
          request.body = std::move(body_parser.get().body());
        }
      }
    }

    auto response = co_await answer(router, std::move(request), std::move(body_error), hard_end);
    if (!response) break;  // over the grace period: dropped whatever its state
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
