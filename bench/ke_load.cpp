// NTS-KE handshake load: C concurrent clients, each running complete key exchanges (TCP
// connect, TLS 1.3 handshake with certificate check, request, response, key export) back to
// back with velk_nts's own client, on an io_context run by T threads. Prints one line of
// figures; it never judges them.
//
//   ke_load --server 127.0.0.1:PORT --ca CERT [--concurrency C] [--threads T] [--duration S]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "nts/client.hpp"
#include "nts/tls.hpp"
#include "runtime/asio.hpp"

namespace {

namespace asio = velk_runtime::asio;
using Clock = std::chrono::steady_clock;

struct Shared {
  std::string host;
  std::uint16_t port = 0;
  velk_nts::TlsClientConfigPtr config;
  Clock::time_point end;
  std::mutex mutex;
  std::vector<double> latency_ms;
  std::uint64_t failed = 0;
  std::uint64_t cookies = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "ke_load: %s\n", why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Shared shared;
  std::string ca;
  unsigned concurrency = 16;
  unsigned threads = 4;
  double duration = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + a).c_str());
    const std::string v = argv[++i];
    if (a == "--server") {
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) usage("--server wants HOST:PORT");
      shared.host = v.substr(0, colon);
      shared.port = static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1)));
    } else if (a == "--ca") {
      ca = v;
    } else if (a == "--concurrency") {
      concurrency = static_cast<unsigned>(std::stoul(v));
    } else if (a == "--threads") {
      threads = static_cast<unsigned>(std::stoul(v));
    } else if (a == "--duration") {
      duration = std::stod(v);
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (shared.port == 0 || ca.empty()) usage("--server and --ca are required");
  auto config = velk_nts::nts_tls_client_config(std::filesystem::path(ca));
  if (!config) usage("cannot build the TLS client configuration");
  shared.config = *config;

  asio::io_context io(static_cast<int>(threads));
  const auto start = Clock::now();
  shared.end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
  for (unsigned c = 0; c < concurrency; ++c) {
    asio::co_spawn(
        io,
        [](Shared& s) -> velk_runtime::awaitable<void> {
          while (Clock::now() < s.end) {
            const auto t0 = Clock::now();
            auto r = co_await velk_nts::client::key_exchange(s.host, s.port, s.config);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            const std::lock_guard lock(s.mutex);
            if (r) {
              s.latency_ms.push_back(ms);
              s.cookies += r->session.cookies.size();
            } else {
              ++s.failed;
            }
          }
        }(shared),
        asio::detached);
  }
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  auto& lat = shared.latency_ms;
  auto percentile = [&](double p) -> double {
    if (lat.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(lat.size() - 1));
    std::nth_element(lat.begin(), lat.begin() + static_cast<long>(k), lat.end());
    return lat[k];
  };
  const std::size_t ok = lat.size();
  const double p50 = percentile(0.5);
  const double p99 = percentile(0.99);
  fmt::print("handshakes_per_s={:.0f} handshakes={} failed={} cookies_per_handshake={:.1f} "
             "p50_ms={:.2f} p99_ms={:.2f} seconds={:.2f}\n",
             static_cast<double>(ok) / elapsed, ok, shared.failed,
             ok ? static_cast<double>(shared.cookies) / static_cast<double>(ok) : 0.0, p50, p99,
             elapsed);
  return 0;
}
