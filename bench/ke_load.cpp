// NTS-KE handshake load: C concurrent clients, each running complete key exchanges (TCP
// connect, TLS 1.3 handshake with certificate check, request, response, key export) back to
// back, spread over T threads that each run an event loop of their own, so the load generator
// hands no work between threads. The clients connect from N loopback addresses (127.0.0.1,
// 127.0.0.2, ...) in turn, as many clients would: a server may limit what one address holds.
// Optionally it also sends HTTP GET requests at a fixed rate (a dashboard page next to the
// load). Prints one line of figures; it never judges them.
//
//   ke_load --server 127.0.0.1:PORT --ca CERT [--concurrency C] [--threads T] [--duration S]
//           [--sources N] [--http 127.0.0.1:PORT --http-path PATH --http-rate R
//            --http-cookie COOKIE]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "nts/client_stream.hpp"
#include "nts/tls.hpp"
#include "nts/tls_context.hpp"
#include "runtime/asio.hpp"
#include "runtime/time.hpp"

namespace {

namespace asio = velk_runtime::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using velk_runtime::awaitable;

struct Options {
  tcp::endpoint server;
  std::string ca;
  unsigned concurrency = 16;
  unsigned threads = 4;
  unsigned sources = 1;
  double duration = 3;
  std::optional<tcp::endpoint> http;
  std::string http_path = "/";
  double http_rate = 20;
  std::string http_cookie;
};

// What one thread measured; merged at the end.
struct Figures {
  std::vector<double> latency_ms;
  std::uint64_t failed = 0;
  std::uint64_t cookies = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "ke_load: %s\n", why);
  std::exit(2);
}

tcp::endpoint parse_endpoint(const std::string& v) {
  const auto colon = v.rfind(':');
  if (colon == std::string::npos) usage("an address wants HOST:PORT");
  std::string host = v.substr(0, colon);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return {asio::ip::make_address(host),
          static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1)))};
}

// One key exchange from `local` (when set); the number of cookies received, or nothing when it
// failed. velk_nts's own client exchange, on a socket this program connects itself: no name
// resolution, and the source address of its choice.
awaitable<std::optional<std::size_t>> exchange(const Options& o,
                                               const velk_nts::TlsClientConfigPtr& config,
                                               std::optional<asio::ip::address> local) {
  ssl::stream<tcp::socket> stream(co_await asio::this_coro::executor, config->context);
  const std::string host = o.server.address().to_string();
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), host.c_str()) != 1) {
    co_return std::nullopt;
  }
  tcp::socket& socket = stream.next_layer();
  velk_runtime::error_code ec;
  socket.open(o.server.protocol(), ec);
  if (local) {
    // Many connections from one address: let the connect pick the port for the whole pair.
    socket.set_option(
        asio::detail::socket_option::boolean<IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT>(true), ec);
    socket.bind(tcp::endpoint(*local, 0), ec);
  }
  // Small writes go out at once, as an interactive client sends them: without this the request
  // that follows the handshake's last flight can wait for a delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::nullopt;
  auto [cec] = co_await socket.async_connect(o.server, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::nullopt;
  auto result = co_await velk_nts::client::exchange_connected(stream, o.server);
  if (!result) co_return std::nullopt;
  co_return result->session.cookies.size();
}

awaitable<void> client(const Options& o, const velk_nts::TlsClientConfigPtr& config,
                       std::optional<asio::ip::address> local, Clock::time_point end, Figures& f) {
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    auto r =
        co_await velk_runtime::with_timeout(std::chrono::seconds(10), exchange(o, config, local));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r && *r) {
      f.latency_ms.push_back(ms);
      f.cookies += **r;
    } else {
      ++f.failed;
    }
  }
}

// One HTTP/1.1 GET with "Connection: close", read to its end; true for a 200 answer.
awaitable<bool> http_get(const Options& o) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(*o.http, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return false;
  std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n", o.http_path);
  if (!o.http_cookie.empty()) request += "Cookie: " + o.http_cookie + "\r\n";
  request += "\r\n";
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                   asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return false;
  std::string answer;
  std::array<char, 16384> piece{};
  for (;;) {
    auto [rec, n] =
        co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    answer.append(piece.data(), n);
    if (rec) break;
  }
  co_return answer.starts_with("HTTP/1.1 200");
}

struct HttpFigures {
  std::vector<double> latency_ms;
  std::uint64_t failed = 0;
};

// Requests at a fixed rate, each started on time whether or not the previous one has ended.
awaitable<void> http_load(const Options& o, Clock::time_point end, HttpFigures& f) {
  auto ex = co_await asio::this_coro::executor;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.http_rate));
  asio::steady_timer timer(ex);
  for (auto next = Clock::now(); next < end; next += period) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    asio::co_spawn(
        ex,
        [](const Options& opt, HttpFigures& fig) -> awaitable<void> {
          const auto t0 = Clock::now();
          const bool ok = co_await http_get(opt);
          if (ok) {
            fig.latency_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          } else {
            ++fig.failed;
          }
        }(o, f),
        asio::detached);
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool have_server = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--server") {
      o.server = parse_endpoint(v);
      have_server = true;
    } else if (a == "--ca") {
      o.ca = v;
    } else if (a == "--concurrency") {
      o.concurrency = static_cast<unsigned>(std::stoul(v));
    } else if (a == "--threads") {
      o.threads = std::max(1u, static_cast<unsigned>(std::stoul(v)));
    } else if (a == "--sources") {
      o.sources = std::clamp(static_cast<unsigned>(std::stoul(v)), 1u, 254u);
    } else if (a == "--duration") {
      o.duration = std::stod(v);
    } else if (a == "--http") {
      o.http = parse_endpoint(v);
    } else if (a == "--http-path") {
      o.http_path = v;
    } else if (a == "--http-rate") {
      o.http_rate = std::stod(v);
    } else if (a == "--http-cookie") {
      o.http_cookie = v;
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (!have_server || o.ca.empty()) usage("--server and --ca are required");
  // A TLS configuration per thread, each in a library context of its own: threads sharing one
  // wait for each other on the library's locks many times a handshake, and the client would
  // then be slower than the server it measures.
  std::vector<velk_nts::TlsClientConfigPtr> configs;
  for (unsigned t = 0; t < o.threads; ++t) {
    auto config = velk_nts::nts_tls_client_config(std::filesystem::path(o.ca), t + 1);
    if (!config) usage("cannot build the TLS client configuration");
    configs.push_back(std::move(*config));
  }

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.duration));
  // One event loop per thread; client c runs on loop c % T and connects from source c % N.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Figures> figures(o.threads);
  for (unsigned t = 0; t < o.threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
  for (unsigned c = 0; c < o.concurrency; ++c) {
    std::optional<asio::ip::address> local;
    if (o.server.address().is_v4() && o.server.address().is_loopback()) {
      local = asio::ip::address_v4((127u << 24) | (1 + c % o.sources));
    }
    asio::co_spawn(*loops[c % o.threads], client(o, configs[c % o.threads], local, end, figures[c % o.threads]),
                   asio::detached);
  }
  asio::io_context http_loop(1);
  HttpFigures http;
  if (o.http) asio::co_spawn(http_loop, http_load(o, end, http), asio::detached);

  std::vector<std::thread> pool;
  for (auto& l : loops) pool.emplace_back([&l] { l->run(); });
  if (o.http) pool.emplace_back([&http_loop] { http_loop.run(); });
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Figures all;
  for (Figures& f : figures) {
    all.latency_ms.insert(all.latency_ms.end(), f.latency_ms.begin(), f.latency_ms.end());
    all.failed += f.failed;
    all.cookies += f.cookies;
  }
  const std::size_t ok = all.latency_ms.size();
  const double p50 = percentile(all.latency_ms, 0.5);
  const double p99 = percentile(all.latency_ms, 0.99);
  fmt::print(
      "handshakes_per_s={:.0f} handshakes={} failed={} cookies_per_handshake={:.1f} "
      "p50_ms={:.2f} p99_ms={:.2f} seconds={:.2f}",
      static_cast<double>(ok) / elapsed, ok, all.failed,
      ok ? static_cast<double>(all.cookies) / static_cast<double>(ok) : 0.0, p50, p99, elapsed);
  if (o.http) {
    const std::size_t hok = http.latency_ms.size();
    const double hp50 = percentile(http.latency_ms, 0.5);
    const double hp99 = percentile(http.latency_ms, 0.99);
    fmt::print(" http_ok={} http_failed={} http_p50_ms={:.2f} http_p99_ms={:.2f}", hok, http.failed,
               hp50, hp99);
  }
  fmt::print("\n");
  return 0;
}
