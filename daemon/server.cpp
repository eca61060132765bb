#include "daemon/server.hpp"

#include <algorithm>
#include <array>

#include "config/asio_address.hpp"
#include "nts/packet.hpp"
#include "runtime/log.hpp"

namespace velkd {

namespace {

namespace log = velk_runtime::log;

constexpr std::size_t kMaxDatagram = 2048;

}  // namespace

velk_core::NtpHeader rate_kiss(const velk_core::NtpHeader& request) {
  return velk_core::NtpHeader::kiss(request, {'R', 'A', 'T', 'E'});
}

std::optional<velk_core::NtpHeader> build_ntp_reply(const SystemState& state,
                                                    std::span<const std::uint8_t> request,
                                                    velk_core::NtpTimestamp arrival,
                                                    velk_core::NtpTimestamp now) {
  const auto req = velk_core::NtpHeader::parse(request);
  if (!req || req->mode != 3) return std::nullopt;
  velk_core::NtpHeader reply;
  reply.leap = state.leap;
  reply.version = req->version;
  reply.mode = 4;
  reply.stratum = state.stratum;
  reply.poll = req->poll;
  reply.precision = -20;
  reply.root_delay = velk_core::seconds_to_ntp_short(state.root_delay);
  reply.root_dispersion = velk_core::seconds_to_ntp_short(state.root_dispersion);
  reply.reference_id = state.reference_id;
  reply.reference = state.reference_time;
  reply.origin = req->transmit;
  reply.receive = state.corrected(arrival);
  reply.transmit = state.corrected(now);
  return reply;
}

std::optional<velk_core::NtpHeader> build_ntp_reply(const SystemStateLock& system,
                                                    std::span<const std::uint8_t> request,
                                                    velk_core::NtpTimestamp arrival) {
  return build_ntp_reply(system.snapshot(), request, arrival, velk_core::ntp_now());
}

namespace {

// What one received batch shares: the time it was read, and the state it is answered from.
struct BatchContext {
  velk_core::NtpTimestamp read_at;
  double unix_now;
  velk_platform::MonoTime mono_now;
  SystemState state;
};

// The transmit timestamp of a plain reply sits at bytes 40-47.
void stamp_transmit(std::span<std::uint8_t> reply, velk_core::NtpTimestamp t) {
  for (int i = 0; i < 8; ++i) reply[40 + static_cast<std::size_t>(i)] =
      static_cast<std::uint8_t>(t >> (56 - 8 * i));
}

void log_send_error(const velk_runtime::error_code& ec, const velk_runtime::udp::endpoint& peer) {
  VELK_DEBUG(kServerTarget, "send error", log::display("peer", peer),
             log::text("error", ec.message()));
}

void send_now(velk_runtime::udp::socket& socket, std::span<const std::uint8_t> bytes,
              const velk_runtime::udp::endpoint& peer) {
  const velk_runtime::error_code ec = velk_runtime::send_datagram(socket, bytes, peer);
  if (ec) log_send_error(ec, peer);
}

// One request of a batch. A plain reply goes into `out` to be sent with the batch (its
// transmit time is stamped at the send); everything else (Kiss-o'-Death, NAK, NTS reply, whose
// transmit time is sealed in) is sent at once. A plain answer is counted in `answered_plain`,
// which the batch adds to the shared counter; every other outcome is counted at once.
void answer(NtpServerContext& ctx, ServerCounters& counters, velk_runtime::udp::socket& socket,
            std::span<const std::uint8_t> datagram, const velk_runtime::udp::endpoint& peer,
            velk_core::NtpTimestamp arrival, const BatchContext& batch,
            velk_runtime::SendBatch& out, std::uint64_t& answered_plain) {
  if (!ctx.server.is_allowed(velk_config::from_asio(peer.address()))) {
    ServerCounters::bump(counters.access_denied);
    return;
  }

  if (ctx.limiter) {
    const RateDecision decision = ctx.limiter->check(peer.address(), batch.mono_now);
    if (decision != RateDecision::Allowed) {
      if (decision == RateDecision::Dropped) {
        ServerCounters::bump(counters.rate_dropped);
      } else {
        ServerCounters::bump(counters.rate_kod);
      }
      ctx.clients->record(peer.address(), batch.unix_now, RequestKind::Limited, 0);
      if (decision == RateDecision::Kod) {
        const auto req = velk_core::NtpHeader::parse(datagram);
        if (req && req->mode == 3) send_now(socket, rate_kiss(*req).serialize(), peer);
      }
      return;
    }
  }

  // NTS: only a request longer than the header can carry its fields.
  std::optional<velk_nts::NtsRequest> nts;
  if (ctx.cookie_keys && datagram.size() > velk_core::kHeaderSize) {
    auto opened = velk_nts::packet::open_client_request(datagram, *ctx.cookie_keys);
    if (opened) {
      nts = std::move(*opened);
    } else {
      switch (opened.error().kind) {
        case velk_nts::NtsRequestError::NotNts:
          break;
        case velk_nts::NtsRequestError::Malformed:
        case velk_nts::NtsRequestError::AuthFailed:
          ServerCounters::bump(counters.invalid);
          return;
        case velk_nts::NtsRequestError::BadCookie: {
          ServerCounters::bump(counters.nts_nak);
          const auto req = velk_core::NtpHeader::parse(datagram);
          if (req && req->mode == 3) {
            send_now(socket, velk_nts::packet::build_nts_nak(*req, opened.error().unique_id),
                     peer);
          }
          return;
        }
      }
    }
  }

  // A plain reply's transmit time is stamped again just before the batch goes out.
  const velk_core::NtpTimestamp now = nts ? velk_core::ntp_now() : batch.read_at;
  const auto header = build_ntp_reply(batch.state, datagram, arrival, now);
  if (!header) {
    ServerCounters::bump(counters.invalid);
    return;
  }
  if (nts) {
    ServerCounters::bump(counters.answered);
    ServerCounters::bump(counters.answered_nts);
  } else {
    ++answered_plain;
  }
  ctx.clients->record(peer.address(), batch.unix_now, nts ? RequestKind::Nts : RequestKind::Plain,
                      header->version);
  if (nts) {
    send_now(socket, velk_nts::packet::build_server_response(*header, *nts, *ctx.cookie_keys),
             peer);
    return;
  }
  header->serialize_into(out.next().first<velk_core::kHeaderSize>());
  out.commit(velk_core::kHeaderSize, peer);
}

// Stamps the plain replies of the batch with one fresh transmit time and sends them.
void flush(velk_runtime::udp::socket& socket, velk_runtime::SendBatch& out,
           const SystemState& state) {
  if (out.empty()) return;
  const velk_core::NtpTimestamp t = state.corrected(velk_core::ntp_now());
  out.for_each_committed([&](std::span<std::uint8_t> reply) { stamp_transmit(reply, t); });
  out.flush(socket, log_send_error);
}

}  // namespace

ServeCrew::ServeCrew(velk_runtime::udp::socket socket,
                     const std::vector<velk_runtime::asio::any_io_executor>& helpers)
    : socket_(std::move(socket)) {
  velk_runtime::error_code ec;
  socket_.non_blocking(true, ec);
  // Each request's receive time is its arrival, however long it waited behind others.
  velk_runtime::enable_receive_timestamps(socket_);
  helpers_.reserve(helpers.size());
  for (const auto& ex : helpers) helpers_.push_back(std::make_unique<Helper>(ex));
}

void ServeCrew::call_in() noexcept {
  // Lower helpers first, so a moderately busy server keeps to few threads.
  for (const auto& h : helpers_) {
    if (h->idle.load(std::memory_order_relaxed) &&
        h->idle.exchange(false, std::memory_order_acq_rel)) {
      call_ins_.fetch_add(1, std::memory_order_relaxed);
      h->wake.notify();
      return;
    }
  }
}

velk_runtime::awaitable<void> ServeCrew::wait_called(std::size_t index) {
  Helper& h = *helpers_[index];
  // Only a caller that turns `idle` from true to false notifies, so each idle spell gets at
  // most one wake-up and none is lost between the store and the wait.
  h.idle.store(true, std::memory_order_release);
  co_await h.wake.wait();
}

std::size_t ntp_readers_per_socket(unsigned processors) noexcept {
  return std::clamp<std::size_t>(processors / 2, 1, 4);
}

namespace {

// One reader of a crew's socket, with its own batches.
struct Reader {
  Reader(std::shared_ptr<ServeCrew> c, std::shared_ptr<NtpServerContext> x)
      : crew(std::move(c)), context(std::move(x)), socket(crew->socket()) {}
  std::shared_ptr<ServeCrew> crew;
  std::shared_ptr<NtpServerContext> context;
  velk_runtime::udp::socket& socket;
  // Each slot is one byte longer than the largest datagram handled, so a longer one is
  // recognised and never processed in part.
  velk_runtime::ReceiveBatch in{kMaxDatagram + 1};
  velk_runtime::SendBatch out{velk_core::kHeaderSize};
};

// Every datagram of a batch has room for its reply.
static_assert(velk_runtime::SendBatch::kSlots >= velk_runtime::ReceiveBatch::kSlots);

// Reads and answers what the socket holds, batch by batch, without waiting, until it is empty.
// It yields after a run of datagrams so other tasks on its thread (and an abort) get their turn.
velk_runtime::awaitable<void> drain(Reader& r) {
  NtpServerContext& ctx = *r.context;
  ServerCounters& counters = ctx.status->counters();
  constexpr std::size_t kRun = 64;
  std::size_t run = 0;
  for (;;) {
    if (run >= kRun) {
      run = 0;
      co_await velk_runtime::asio::post(co_await velk_runtime::asio::this_coro::executor,
                                        velk_runtime::asio::use_awaitable);
    }
    auto received = velk_runtime::try_receive_batch(r.socket, r.in, kMaxDatagram);
    if (!received) {
      VELK_DEBUG(kServerTarget, "recv error", log::text("error", received.error().message()));
      ++run;
      continue;
    }
    if (*received == 0) co_return;
    // A full batch means more is queued: a helper reads on while this one answers.
    if (*received == velk_runtime::ReceiveBatch::kSlots) r.crew->call_in();
    run += *received;
    const BatchContext batch{velk_core::ntp_now(), unix_seconds(velk_platform::wall_now()),
                             velk_platform::mono_now(), ctx.system->snapshot()};
    std::uint64_t answered_plain = 0;
    for (std::size_t i = 0; i < r.in.size(); ++i) {
      const velk_runtime::Datagram& got = r.in.datagram(i);
      if (got.too_long) {
        VELK_DEBUG(kServerTarget, "recv error",
                   log::text("error", "datagram longer than 2048 bytes"));
        continue;
      }
      // A datagram that waited in the socket's queue arrived that much before the batch was read.
      const velk_core::NtpTimestamp arrival = velk_core::ntp_earlier(batch.read_at, got.age_ns);
      answer(ctx, counters, r.socket, r.in.bytes(i), got.from, arrival, batch, r.out,
             answered_plain);
    }
    // Plain answers are counted once per batch, before their replies go out.
    if (answered_plain != 0) counters.answered.fetch_add(answered_plain, std::memory_order_relaxed);
    flush(r.socket, r.out, batch.state);
  }
}

}  // namespace

velk_runtime::awaitable<void> serve_ntp(velk_runtime::udp::socket socket,
                                        std::shared_ptr<NtpServerContext> context) {
  return serve_ntp(std::make_shared<ServeCrew>(std::move(socket),
                                               std::vector<velk_runtime::asio::any_io_executor>{}),
                   std::move(context));
}

velk_runtime::awaitable<void> serve_ntp(std::shared_ptr<ServeCrew> crew,
                                        std::shared_ptr<NtpServerContext> context) {
  Reader r(std::move(crew), std::move(context));
  for (;;) {
    co_await drain(r);
    const velk_runtime::error_code ec = co_await velk_runtime::wait_readable(r.socket);
    // A wait cancelled by the task's abort is the shutdown, not a receive error.
    if (ec == velk_runtime::asio::error::operation_aborted) co_return;
  }
}

velk_runtime::awaitable<void> serve_ntp_helper(std::shared_ptr<ServeCrew> crew,
                                               std::shared_ptr<NtpServerContext> context,
                                               std::size_t index) {
  Reader r(crew, std::move(context));
  for (;;) {
    co_await crew->wait_called(index);
    co_await drain(r);
  }
}

}  // namespace velkd
