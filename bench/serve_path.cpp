// The NTP server's per-request path in one process, for a repeatable instruction count under
// callgrind: serve_ntp itself runs on its own thread (an io_context with one thread, as one
// velkd listen socket) and answers requests that the main thread sends over loopback in
// batches, from many source addresses, with or without NTS and the rate limiter.
//
//   valgrind --tool=callgrind --separate-threads=yes serve_path
//      [--requests N] [--warmup W] [--batch B] [--sources K] [--nts] [--limit]
//
// The server thread zeroes its statistics after the warm-up and dumps them after the N measured
// requests, so that dump holds exactly N requests' worth of the server thread's instructions:
// its "totals" over N is the figure. Without valgrind the program simply runs and prints its counters.
//
//   serve_path --serve SECONDS --port P [--readers N] [--nts] [--limit]
// serves on 127.0.0.1:P for that long instead, for ntp_load to drive: the main reader on its
// thread and N - 1 helpers on threads of their own (1 reader by default; velkd uses
// ntp_readers_per_socket of the processor count), the same code as velkd's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <valgrind/callgrind.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/sources.hpp"
#include "daemon/server.hpp"
#include "nts/cookie.hpp"
#include "nts/packet.hpp"
#include "runtime/net.hpp"
#include "runtime/task.hpp"

namespace {

namespace asio = velk_runtime::asio;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "serve_path: %s\n", why);
  std::exit(2);
}

constexpr std::size_t kMaxBatch = 64;

// A client socket bound to 0.0.0.0 that sends each request from the next source address.
class Client {
public:
  Client(std::uint16_t server_port, std::uint32_t sources) : sources_(sources) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      usage("cannot open the client socket");
    timeval tv{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the packets, one source address each, then waits for as many replies (at most 1 s
  // for each); returns the replies received.
  std::size_t exchange(const std::vector<velk_nts::Bytes>& packets) {
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    std::array<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>, kMaxBatch> control{};
    const std::size_t n = packets.size();
    for (std::size_t i = 0; i < n; ++i) {
      velk_bench::prepare_message(msgs[i].msg_hdr, iov[i],
                                  const_cast<std::uint8_t*>(packets[i].data()), packets[i].size(),
                                  server_, control[i].data(), control[i].size(),
                                  velk_bench::source_address(next_));
      next_ = (next_ + 1) % sources_;
    }
    std::size_t sent = 0;
    while (sent < n) {
      const int r = ::sendmmsg(fd_, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
      if (r <= 0) usage("sendmmsg failed");
      sent += static_cast<std::size_t>(r);
    }
    std::size_t got = 0;
    while (got < n) {
      std::array<mmsghdr, kMaxBatch> in{};
      std::array<iovec, kMaxBatch> in_iov{};
      for (std::size_t i = 0; i < n - got; ++i) {
        in_iov[i] = {buffers_[i].data(), buffers_[i].size()};
        in[i].msg_hdr.msg_iov = &in_iov[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = ::recvmmsg(fd_, in.data(), static_cast<unsigned>(n - got), MSG_WAITFORONE, nullptr);
      if (r <= 0) break;  // timed out: the rest were not answered (limited or lost)
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

private:
  int fd_ = -1;
  sockaddr_in server_{};
  std::uint32_t sources_;
  std::uint32_t next_ = 0;
  std::array<std::array<std::uint8_t, 2048>, kMaxBatch> buffers_{};
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t requests = 100000;
  std::size_t warmup = 10000;
  std::size_t batch = 16;
  std::uint32_t sources = 32768;
  bool nts = false;
  bool limit = false;
  double serve_seconds = 0;
  std::uint16_t serve_port = 0;
  unsigned readers = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--requests") {
      requests = std::stoul(value());
    } else if (a == "--warmup") {
      warmup = std::stoul(value());
    } else if (a == "--batch") {
      batch = std::stoul(value());
    } else if (a == "--sources") {
      sources = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (a == "--nts") {
      nts = true;
    } else if (a == "--limit") {
      limit = true;
    } else if (a == "--serve") {
      serve_seconds = std::stod(value());
    } else if (a == "--port") {
      serve_port = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (a == "--readers") {
      readers = static_cast<unsigned>(std::stoul(value()));
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (batch == 0 || batch > kMaxBatch || sources == 0) usage("bad --batch or --sources");

  // The server as velkd builds it for a serve-only configuration with the local clock.
  if (readers == 0) usage("bad --readers");
  asio::io_context io(1);
  auto ctx = std::make_shared<velkd::NtpServerContext>();
  if (limit) {
    ctx->limiter = std::make_unique<velkd::RateLimiter>(ctx->server.rate_limit.per_second,
                                                        ctx->server.rate_limit.burst);
  } else {
    ctx->server.rate_limit.per_second = 0;
  }
  ctx->system = std::make_shared<velkd::SystemStateLock>(velkd::SystemState::initial(true, 10));
  ctx->status = std::make_shared<velkd::StatusStore>("serve-only");
  ctx->clients = std::make_shared<velkd::ClientTable>();
  if (nts) ctx->cookie_keys = velk_nts::CookieKeys::generate_shared();
  auto socket = velk_runtime::bind_udp(io.get_executor(),
                                       velk_runtime::udp::endpoint(asio::ip::address_v4::loopback(), serve_port));
  if (!socket) usage("cannot bind the server socket");
  const std::uint16_t port = socket->local_endpoint().port();
  // Helpers only in --serve mode: callgrind counts the main reader's thread.
  std::vector<std::unique_ptr<asio::io_context>> helper_io;
  std::vector<velk_runtime::asio::any_io_executor> helpers;
  for (unsigned w = 1; serve_seconds > 0 && w < readers; ++w) {
    helpers.push_back(helper_io.emplace_back(std::make_unique<asio::io_context>(1))->get_executor());
  }
  auto crew = std::make_shared<velkd::ServeCrew>(std::move(*socket), helpers);
  auto task = velk_runtime::spawn(io.get_executor(), velkd::serve_ntp(crew, ctx), "NTP server");
  std::thread server([&io] { io.run(); });

  if (serve_seconds > 0) {
    std::vector<velk_runtime::TaskHandle> helper_tasks;
    std::vector<std::thread> more;
    for (std::size_t i = 0; i < helpers.size(); ++i) {
      helper_tasks.push_back(
          velk_runtime::spawn(helpers[i], velkd::serve_ntp_helper(crew, ctx, i), "NTP helper"));
      more.emplace_back([&h = *helper_io[i]] { h.run(); });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(serve_seconds));
    // Every reader ends before the loops stop, so the socket goes with the last of them.
    task.abort();
    for (const auto& t : helper_tasks) t.abort();
    auto ended = [&] {
      if (!task.finished()) return false;
      for (const auto& t : helper_tasks) if (!t.finished()) return false;
      return true;
    };
    while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    io.stop();
    for (auto& h : helper_io) h->stop();
    server.join();
    for (auto& t : more) t.join();
    const auto& c = ctx->status->counters();
    fmt::print("served answered={} answered_nts={} kod={} dropped={} invalid={} call_ins={}\n",
               c.answered.load(), c.answered_nts.load(), c.rate_kod.load(), c.rate_dropped.load(),
               c.invalid.load(), crew->call_ins());
    return 0;
  }

  // Requests are built ahead of each batch; for NTS the jar is kept at 8 cookies, as a client
  // refilled from its replies holds it, so each request asks for one cookie back.
  velk_nts::NtsSession session;
  velk_nts::crypto::fill_random(session.c2s);
  velk_nts::crypto::fill_random(session.s2c);
  Client client(port, sources);
  std::uint64_t tag = 1;
  std::size_t answered = 0;
  auto run = [&](std::size_t count) {
    std::vector<velk_nts::Bytes> packets;
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(batch, count - done);
      packets.clear();
      for (std::size_t k = 0; k < n; ++k) {
        const auto header = velk_core::NtpHeader::client_request(tag++);
        if (nts) {
          while (session.cookies.size() < velk_nts::packet::kJarTarget) {
            const auto c = velk_nts::seal_cookie(*ctx->cookie_keys, session.c2s, session.s2c);
            session.cookies.emplace_back(c.begin(), c.end());
          }
          packets.push_back(velk_nts::packet::build_client_request(session, header)->packet);
        } else {
          const auto wire = header.serialize();
          packets.emplace_back(wire.begin(), wire.end());
        }
      }
      answered += client.exchange(packets);
      done += n;
    }
  };
  // callgrind dumps the costs of the thread that asks, so the server thread itself zeroes and
  // dumps its counts, between requests.
  auto on_server = [&io](auto fn) {
    std::promise<void> done;
    asio::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  run(warmup);
  on_server([] { CALLGRIND_ZERO_STATS; });
  CALLGRIND_ZERO_STATS;
  answered = 0;
  const auto t0 = std::chrono::steady_clock::now();
  run(requests);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  on_server([] { CALLGRIND_DUMP_STATS_AT("measured requests"); });

  task.abort();
  while (!task.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  io.stop();
  server.join();
  const auto& c = ctx->status->counters();
  fmt::print("requests={} replies={} answered={} answered_nts={} kod={} dropped={} invalid={} "
             "seconds={:.3f}\n",
             requests, answered, c.answered.load(), c.answered_nts.load(), c.rate_kod.load(),
             c.rate_dropped.load(), c.invalid.load(), seconds);
  return 0;
}
