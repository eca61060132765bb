// NTP load generator for loopback benchmarks: plain or NTS-authenticated client requests to one
// server address, sent with sendmmsg and received with recvmmsg from many source addresses in
// 127.0.0.0/8. Each worker thread owns one socket bound to 0.0.0.0 on an ephemeral port and
// picks the source address of every request with IP_PKTINFO, so replies to any 127.x.y.z come
// back to it. Prints one line of figures; it never judges them.
//
//   ntp_load --server 127.0.0.1:PORT [--nts-ke PORT --ca CERT] [--mode closed|open]
//            [--outstanding N] [--rate R] [--duration S] [--count N] [--threads T]
//            [--sources K] [--first-source I] [--timeout-ms MS]
//
// closed: every thread keeps its share of N requests outstanding; a request unanswered after
//         the timeout counts as lost and is replaced.
// open:   the threads send R requests per second in total, paced evenly, whatever comes back.
// --count stops after that many requests in total (closed mode; used for the address flood, where
//         --sources equals --count so every source address sends exactly one request).
// The transmit timestamp of each request carries a tag (sequence and slot) that the server echoes
// as the origin timestamp, which gives the reply latency.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/sources.hpp"
#include "core/packet.hpp"
#include "nts/client.hpp"
#include "nts/packet.hpp"
#include "nts/tls.hpp"
#include "runtime/asio.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Settings from the command line. `outstanding`, `rate`, `count` and `sources` are totals shared
// out among the threads, while `sessions_per_thread` is a figure for each one. A `count` of 0
// means no limit on requests.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::uint16_t ke_port = 0;  // NTS when set
  std::string ca;
  bool open = false;
  std::size_t outstanding = 256;
  double rate = 0;
  double duration = 3;
  std::uint64_t count = 0;
  unsigned threads = 2;
  std::uint32_t sources = 1024;
  std::uint32_t first_source = 0;
  int timeout_ms = 200;
  unsigned sessions_per_thread = 16;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "ntp_load: %s\n", why);
  std::exit(2);
}

// Reads the options in order, then checks combinations once all are known, so the order of the
// flags does not matter. A problem found by these checks ends the program through usage() with
// status 2.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures `i` by reference and advances it, so the loop's own increment then steps past the
    // value to the next option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--server") {
      const std::string v = value();
      const auto colon = v.rfind(':');
      if (colon == std::string::npos) usage("--server wants HOST:PORT");
      o.host = v.substr(0, colon);
      o.port = static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1)));
    } else if (a == "--nts-ke") {
      o.ke_port = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (a == "--ca") {
      o.ca = value();
    } else if (a == "--mode") {
      const std::string v = value();
      if (v != "open" && v != "closed") usage("--mode is open or closed");
      o.open = v == "open";
    } else if (a == "--outstanding") {
      o.outstanding = std::stoul(value());
    } else if (a == "--rate") {
      o.rate = std::stod(value());
    } else if (a == "--duration") {
      o.duration = std::stod(value());
    } else if (a == "--count") {
      o.count = std::stoull(value());
    } else if (a == "--threads") {
      o.threads = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--sources") {
      o.sources = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (a == "--first-source") {
      o.first_source = static_cast<std::uint32_t>(std::stoul(value()));
    } else if (a == "--timeout-ms") {
      o.timeout_ms = std::stoi(value());
    } else if (a == "--sessions") {
      o.sessions_per_thread = static_cast<unsigned>(std::stoul(value()));
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  if (o.port == 0) usage("--server is required");
  // Worker divides the sources by the thread count and takes a remainder by its share. This check
  // keeps every share at one or more, so that remainder is not by zero.
  if (o.threads == 0 || o.sources < o.threads) usage("need at least one source per thread");
  if (o.open && o.rate <= 0) usage("open mode needs --rate");
  if (o.ke_port != 0 && o.open) usage("NTS runs in closed mode only (cookies come back in replies)");
  return o;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One worker's tally, summed over the workers in main. `sent` counts only what the kernel
// accepted, so `send_errors` are not part of it, and latencies are kept for answered requests
// alone.
struct Stats {
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t kod = 0;      // "RATE" kisses
  std::uint64_t nak = 0;      // NTS negative acknowledgements
  std::uint64_t invalid = 0;  // replies that do not check out
  std::uint64_t timed_out = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t starved = 0;  // NTS: no cookie left to send with
  std::vector<std::uint32_t> latency_ns;
};

constexpr std::size_t kBatch = 64;
constexpr std::size_t kMaxPacket = 2048;
// Low bits of the tag that hold the slot index; the other 40 hold the sequence. Open mode's 2^20
// slots fit well inside 2^24.
constexpr unsigned kSlotBits = 24;

// What must be remembered about one request until its reply arrives. `seq` tells a reply to the
// present request from one to an earlier user of the same slot; `session` and `unique_id` are
// filled in only for NTS.
struct Slot {
  std::uint64_t seq = 0;
  std::int64_t sent_ns = 0;
  bool busy = false;
  std::uint32_t session = 0;
  velk_nts::packet::UniqueId unique_id{};
};

// One thread's socket, slots and sessions. run() alternates send_batch() and receive_all() on a
// single thread, so only the `issued` counter is shared and nothing here takes a lock. A request
// takes a slot, carries its index in the tag, and gives it up on reply, timeout or send failure.
class Worker {
public:
  Worker(const Options& o, unsigned index, std::vector<velk_nts::NtsSession> sessions,
         std::atomic<std::uint64_t>* issued)
      : o_(o), sessions_(std::move(sessions)), issued_(issued) {
    // Each thread gets its own range of source addresses and the last one also takes the
    // remainder: 10 sources over 3 threads gives 3, 3 and 4.
    const std::uint32_t per = o.sources / o.threads;
    first_source_ = o.first_source + index * per;
    source_count_ = index + 1 == o.threads ? o.sources - index * per : per;
    // Non-blocking, so a full send buffer makes sendmmsg fail at once and those requests are
    // counted as send errors rather than stalling the loop.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    // Asks for 4 MiB each way so bursts are less likely to overflow the socket. The result is not
    // checked because the kernel may cap the size, and the run can go on with less.
    int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
      throw std::runtime_error("bind");
    server_.sin_family = AF_INET;
    server_.sin_port = htons(o.port);
    ::inet_pton(AF_INET, o.host.c_str(), &server_.sin_addr);
    if (o.open) {
      // A power of two, which take_slot() relies on to turn a sequence into an index with a mask.
      // The free list stays empty in open mode.
      slots_.resize(std::size_t{1} << 20);
    } else {
      // The first threads take the remainder, so 10 outstanding over 4 threads gives 3, 3, 2 and
      // 2. The minimum of one means a thread always has a slot to send from, even if N is below
      // the thread count.
      const std::size_t n = std::max<std::size_t>(1, o.outstanding / o.threads +
                                                         (index < o.outstanding % o.threads ? 1 : 0));
      slots_.resize(n);
      for (std::size_t i = 0; i < n; ++i) free_.push_back(i);
    }
    out_packets_.resize(kBatch);
    in_buffers_.resize(kBatch * kMaxPacket);
    stats_.latency_ns.reserve(1 << 20);
  }
  ~Worker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Sends until the deadline or until exhausted_ is set, then only receives for up to one timeout
  // so late replies still count. Call it once per worker, as it moves the statistics out at the
  // end.
  Stats run(std::int64_t start_ns, std::int64_t end_ns, double thread_rate) {
    const std::int64_t timeout = std::int64_t{o_.timeout_ms} * 1'000'000;
    std::int64_t last_scan = start_ns;
    bool stopped = false;
    for (;;) {
      const std::int64_t now = now_ns();
      // `stopped` latches, so the drain deadline is set once and does not slide forward on later
      // turns.
      if (!stopped && (now >= end_ns || exhausted_)) {
        stopped = true;
        drain_until_ = now + timeout;
      }
      if (stopped && (now >= drain_until_ || in_flight_ == 0)) break;
      std::size_t want = 0;
      if (!stopped) {
        if (o_.open) {
          // Pacing works from the total due since the start, so a late turn is caught up on the
          // next ones. At 100000 per second, 5 ms in, 500 are due; with 480 sent, this turn wants
          // 20. The comparison below also keeps the unsigned subtraction from wrapping.
          const double due = static_cast<double>(now - start_ns) * 1e-9 * thread_rate;
          const auto target = static_cast<std::uint64_t>(due);
          if (target > stats_.sent) want = std::min<std::uint64_t>(kBatch, target - stats_.sent);
        } else {
          want = std::min(kBatch, free_.size());
        }
      }
      const std::size_t sent = want ? send_batch(want, now) : 0;
      const std::size_t got = receive_all();
      // Walking all the slots costs time, so it is done about every 2 ms, and a timeout may
      // therefore be noticed slightly late.
      if (!o_.open && now - last_scan > 2'000'000) {
        scan_timeouts(now, timeout);
        last_scan = now;
      }
      // With nothing to do, closed mode sleeps until a reply arrives or 1 ms passes, so timeouts
      // still get scanned. Open mode keeps spinning to hold its pace.
      if (sent == 0 && got == 0 && !o_.open) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 1);
      }
    }
    if (o_.open) {
      // Open mode runs no timeout scan, so lost requests are those sent that ended in no other
      // tally. This includes requests whose slot was reused before a reply came.
      stats_.timed_out = stats_.sent - stats_.answered - stats_.kod - stats_.nak - stats_.invalid;
    } else {
      // Requests still unanswered after the drain are lost too; earlier losses were already added
      // by scan_timeouts().
      for (const auto& s : slots_) stats_.timed_out += s.busy ? 1 : 0;
    }
    return std::move(stats_);
  }

private:
  // Closed mode takes the oldest free slot; open mode derives the slot from the sequence and
  // evicts whatever is there.
  std::optional<std::size_t> take_slot(std::uint64_t seq) {
    if (o_.open) {
      // The mask is a remainder by the table size: with 2^20 slots, sequence 1048577 lands in slot
      // 1, one full lap after sequence 1.
      const std::size_t i = seq & (slots_.size() - 1);
      if (slots_[i].busy) {
        slots_[i].busy = false;  // its reply, if any, is now too late to match
        --in_flight_;
      }
      return i;
    }
    if (free_.empty()) return std::nullopt;
    const std::size_t i = free_.front();
    free_.pop_front();
    return i;
  }

  // Picks a session with a cookie, round robin; nothing when every jar is empty.
  std::optional<std::uint32_t> pick_session() {
    for (std::size_t tries = 0; tries < sessions_.size(); ++tries) {
      // Advances before testing, so successive requests go to different sessions and the cookie
      // use is spread over them.
      next_session_ = (next_session_ + 1) % static_cast<std::uint32_t>(sessions_.size());
      if (!sessions_[next_session_].cookies.empty()) return next_session_;
    }
    return std::nullopt;
  }

  // Builds up to `want` requests, at most kBatch, and then hands them to the kernel together. The
  // headers, vectors and control buffers are linked by pointer, so these arrays and out_packets_
  // must stay in place until the sendmmsg loop ends.
  std::size_t send_batch(std::size_t want, std::int64_t now) {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>, kBatch> control{};
    std::array<std::size_t, kBatch> slot_of{};
    std::size_t n = 0;
    for (; n < want; ++n) {
      // fetch_add returns the old value, so across all threads exactly `count` claims succeed.
      // Relaxed order is enough because only the number matters; no other data is published
      // through it.
      if (o_.count != 0 && issued_->fetch_add(1, std::memory_order_relaxed) >= o_.count) {
        exhausted_ = true;
        break;
      }
      const std::uint64_t seq = ++seq_;
      const auto slot_index = take_slot(seq);
      if (!slot_index) break;
      Slot& slot = slots_[*slot_index];
      // Sequence 5 in slot 3 gives 5 * 2^24 + 3 = 83886083; handle() splits it back into the two
      // parts.
      const std::uint64_t tag = (seq << kSlotBits) | *slot_index;
      const auto header = velk_core::NtpHeader::client_request(tag);
      auto& packet = out_packets_[n];
      if (sessions_.empty()) {
        const auto wire = header.serialize();
        packet.assign(wire.begin(), wire.end());
      } else {
        const auto session = pick_session();
        // With every jar empty the thread stops sending for good and only drains. The slot was
        // taken but not marked busy, so it goes straight back to the free list.
        if (!session) {
          ++stats_.starved;
          exhausted_ = true;
          if (!o_.open) free_.push_front(*slot_index);
          break;
        }
        auto request = velk_nts::packet::build_client_request(sessions_[*session], header);
        packet = std::move(request->packet);
        slot.unique_id = request->unique_id;
        slot.session = *session;
      }
      slot.seq = seq;
      // `now` was read at the top of the loop, before the batch was built, so a measured latency
      // includes building and sending the batch.
      slot.sent_ns = now;
      slot.busy = true;
      ++in_flight_;
      slot_of[n] = *slot_index;

      velk_bench::prepare_message(msgs[n].msg_hdr, iov[n], packet.data(), packet.size(), server_,
                                  control[n].data(), control[n].size(),
                                  velk_bench::source_address(first_source_ + next_source_));
      next_source_ = (next_source_ + 1) % source_count_;
    }
    std::size_t done = 0;
    while (done < n) {
      // sendmmsg may accept only part of the batch, so the loop goes on from the first message not
      // yet taken.
      const int r = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      if (r <= 0) {
        // Count the unsent as send errors and give their slots back.
        for (std::size_t k = done; k < n; ++k) {
          ++stats_.send_errors;
          Slot& slot = slots_[slot_of[k]];
          slot.busy = false;
          --in_flight_;
          if (!o_.open) free_.push_back(slot_of[k]);
        }
        break;
      }
      done += static_cast<std::size_t>(r);
    }
    stats_.sent += done;
    return n;
  }

  std::size_t receive_all() {
    std::size_t total = 0;
    // At most 16 rounds of 64, or 1024 datagrams, so a flood of replies cannot keep the worker
    // from sending.
    for (int round = 0; round < 16; ++round) {
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iov{};
      for (std::size_t i = 0; i < kBatch; ++i) {
        iov[i] = {in_buffers_.data() + i * kMaxPacket, kMaxPacket};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int r = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (r <= 0) break;
      const std::int64_t now = now_ns();
      for (int i = 0; i < r; ++i) {
        handle(std::span<const std::uint8_t>(in_buffers_.data() + static_cast<std::size_t>(i) * kMaxPacket,
                                             msgs[static_cast<std::size_t>(i)].msg_len),
               now);
      }
      total += static_cast<std::size_t>(r);
      // A batch that is not full means the socket had run empty, which saves one more system call.
      if (static_cast<std::size_t>(r) < kBatch) break;
    }
    return total;
  }

  // Matches a reply to its slot through the echoed tag and files it under one outcome. The slot is
  // released before the reply is judged, so a kiss or a failed check also makes room for a new
  // request.
  void handle(std::span<const std::uint8_t> reply, std::int64_t now) {
    const auto header = velk_core::NtpHeader::parse(reply);
    if (!header) {
      ++stats_.invalid;
      return;
    }
    const std::size_t index = header->origin & ((std::uint64_t{1} << kSlotBits) - 1);
    const std::uint64_t seq = header->origin >> kSlotBits;
    // The index comes off the wire, so it must be checked before it is used on the table.
    if (index >= slots_.size()) return;
    Slot& slot = slots_[index];
    if (!slot.busy || slot.seq != seq) return;  // late, after its timeout
    slot.busy = false;
    --in_flight_;
    if (!o_.open) free_.push_back(index);
    // Stratum 0 marks a kiss, whose reference id is a four-letter code rather than a clock source.
    // It carries no usable time, so it yields no latency and skips the NTS check.
    if (header->stratum == 0) {
      const auto& id = header->reference_id;
      if (id[0] == 'R' && id[1] == 'A' && id[2] == 'T' && id[3] == 'E') {
        ++stats_.kod;
      } else if (id[0] == 'N' && id[1] == 'T' && id[2] == 'S' && id[3] == 'N') {
        ++stats_.nak;
      } else {
        ++stats_.invalid;
      }
      return;
    }
    if (!sessions_.empty()) {
      // The check needs the same session and unique id that the request was built with, which is
      // why the slot kept both.
      const auto checked =
          velk_nts::packet::check_server_response(sessions_[slot.session], reply, slot.unique_id);
      if (!checked) {
        ++stats_.invalid;
        return;
      }
    }
    ++stats_.answered;
    // Clamped to 32 bits of nanoseconds, about 4.29 s, so a longer wait is stored as the maximum
    // instead of wrapping.
    stats_.latency_ns.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(now - slot.sent_ns, UINT32_MAX)));
  }

  // Closed mode only, since it feeds the free list. A reply that comes after this finds the slot
  // idle or holding another sequence, and handle() drops it.
  void scan_timeouts(std::int64_t now, std::int64_t timeout) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.busy && now - s.sent_ns > timeout) {
        s.busy = false;
        --in_flight_;
        ++stats_.timed_out;
        free_.push_back(i);
      }
    }
  }

  // A reference, so the options must outlive the worker; main keeps them until the end.
  const Options& o_;
  std::vector<velk_nts::NtsSession> sessions_;
  std::atomic<std::uint64_t>* issued_;
  int fd_ = -1;
  sockaddr_in server_{};
  std::uint32_t first_source_ = 0;
  std::uint32_t source_count_ = 1;
  std::uint32_t next_source_ = 0;
  std::uint32_t next_session_ = 0;
  // Incremented before use, so the first request is 1 and does not equal the 0 of an unused slot.
  std::uint64_t seq_ = 0;
  // Equals the number of busy slots. Each place that changes `busy` must change this too, or the
  // drain in run() ends too early or waits out its full time.
  std::size_t in_flight_ = 0;
  bool exhausted_ = false;
  std::int64_t drain_until_ = 0;
  std::vector<Slot> slots_;
  std::deque<std::size_t> free_;
  std::vector<velk_nts::Bytes> out_packets_;
  std::vector<std::uint8_t> in_buffers_;
  Stats stats_;
};

// `total` NTS sessions from key exchanges with the server, 8 at a time.
std::vector<velk_nts::NtsSession> fetch_sessions(const Options& o, std::size_t total) {
  namespace asio = velk_runtime::asio;
  auto config = velk_nts::nts_tls_client_config(std::filesystem::path(o.ca));
  if (!config) usage("cannot build the TLS client configuration");
  asio::io_context io;
  std::vector<velk_nts::NtsSession> sessions;
  std::size_t failures = 0;
  for (unsigned w = 0; w < 8; ++w) {
    // The coroutine gets everything as parameters because the lambda object is gone once this
    // statement ends, and captures would go with it. The references name locals of this function,
    // which stay alive until io.run() returns.
    asio::co_spawn(
        io,
        [](const Options& opts, velk_nts::TlsClientConfigPtr cfg, std::size_t want,
           std::vector<velk_nts::NtsSession>& out, std::size_t& failed) -> velk_runtime::awaitable<void> {
          // All eight loops run on one thread, so they share the list and the failure count
          // without a lock. Each tests before its own exchange, so a few extra sessions may
          // arrive; the resize at the end trims them.
          while (out.size() < want && failed < 16) {
            auto r = co_await velk_nts::client::key_exchange(opts.host, opts.ke_port, cfg);
            if (r) {
              out.push_back(std::move(r->session));
            } else {
              ++failed;
            }
          }
        }(o, *config, total, sessions, failures),
        asio::detached);
  }
  io.run();
  if (sessions.size() < total) {
    std::fprintf(stderr, "ntp_load: only %zu of %zu key exchanges succeeded\n", sessions.size(), total);
    std::exit(1);
  }
  sessions.resize(total);
  return sessions;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::vector<std::vector<velk_nts::NtsSession>> per_thread(o.threads);
  if (o.ke_port != 0) {
    auto all = fetch_sessions(o, std::size_t{o.threads} * o.sessions_per_thread);
    // Dealt out in turn; the total is a multiple of the thread count, so every worker gets
    // `sessions_per_thread` of them.
    for (std::size_t i = 0; i < all.size(); ++i) per_thread[i % o.threads].push_back(std::move(all[i]));
  }
  std::atomic<std::uint64_t> issued{0};
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned t = 0; t < o.threads; ++t) {
    workers.push_back(std::make_unique<Worker>(o, t, std::move(per_thread[t]), &issued));
  }
  // Starts 10 ms ahead, after the sockets and key exchanges are done, so the threads can be
  // created and then spin until the same instant.
  const std::int64_t start = now_ns() + 10'000'000;
  // With a count and no positive duration there is no deadline, and the run ends when the count is
  // used up.
  const std::int64_t end = o.count != 0 && o.duration <= 0
                               ? INT64_MAX
                               : start + static_cast<std::int64_t>(o.duration * 1e9);
  std::vector<Stats> results(o.threads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      while (now_ns() < start) {
      }
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the joins make the results visible to main.
      results[t] = workers[t]->run(start, end, o.rate / o.threads);
    });
  }
  for (auto& th : threads) th.join();
  // Capped at `end`, so a timed run leaves its drain out of the rate. A run that finishes early is
  // measured to the present, drain included.
  const double elapsed = static_cast<double>(std::min(end, now_ns()) - start) * 1e-9;

  Stats all;
  for (auto& r : results) {
    all.sent += r.sent;
    all.answered += r.answered;
    all.kod += r.kod;
    all.nak += r.nak;
    all.invalid += r.invalid;
    all.timed_out += r.timed_out;
    all.send_errors += r.send_errors;
    all.starved += r.starved;
    all.latency_ns.insert(all.latency_ns.end(), r.latency_ns.begin(), r.latency_ns.end());
  }
  // Takes the element at rank p * (size - 1), rounded down: for 1000 samples, p99 is index 989.
  // nth_element reorders the vector but drops nothing, so repeated calls stay correct. The result
  // is in microseconds, or 0 with no samples.
  auto percentile = [&](double p) -> double {
    if (all.latency_ns.empty()) return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(all.latency_ns.size() - 1));
    std::nth_element(all.latency_ns.begin(), all.latency_ns.begin() + static_cast<long>(k), all.latency_ns.end());
    return all.latency_ns[k] / 1000.0;
  };
  const double p50 = percentile(0.50);
  const double p99 = percentile(0.99);
  // Only unanswered requests count as loss; kisses, negative acknowledgements and invalid replies
  // have figures of their own.
  const double loss = all.sent ? 100.0 * static_cast<double>(all.timed_out) / static_cast<double>(all.sent) : 0;
  fmt::print(
      "answered_per_s={:.0f} sent={} answered={} kod={} nak={} invalid={} lost={} loss_pct={:.2f} "
      "send_errors={} starved={} p50_us={:.1f} p99_us={:.1f} seconds={:.2f}\n",
      static_cast<double>(all.answered) / elapsed, all.sent, all.answered, all.kod, all.nak,
      all.invalid, all.timed_out, loss, all.send_errors, all.starved, p50, p99, elapsed);
  return 0;
}
