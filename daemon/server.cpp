#include "daemon/server.hpp"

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

std::optional<velk_core::NtpHeader> build_ntp_reply(const SystemStateLock& system,
                                                    std::span<const std::uint8_t> request,
                                                    velk_core::NtpTimestamp arrival) {
  const auto req = velk_core::NtpHeader::parse(request);
  if (!req || req->mode != 3) return std::nullopt;
  const SystemState state = system.snapshot();
  const velk_core::NtpTimestamp now = velk_core::ntp_now();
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

velk_runtime::awaitable<void> serve_ntp(velk_runtime::udp::socket socket,
                                        std::shared_ptr<NtpServerContext> context) {
  NtpServerContext& ctx = *context;
  ServerCounters& counters = ctx.status->counters();
  // One buffer for the task's life; one byte more than the largest datagram handled, so a
  // longer one is recognised and never processed in part.
  std::array<std::uint8_t, kMaxDatagram + 1> buffer{};
  // The socket is drained without waiting; the task awaits readiness only when it is empty, and
  // yields after a run of datagrams so other tasks on its thread (and an abort) get their turn.
  velk_runtime::error_code nb_error;
  socket.non_blocking(true, nb_error);
  constexpr int kRun = 64;
  int run = 0;
  for (;;) {
    if (++run > kRun) {
      run = 0;
      co_await velk_runtime::asio::post(co_await velk_runtime::asio::this_coro::executor,
                                        velk_runtime::asio::use_awaitable);
    }
    auto received = velk_runtime::try_receive_from(socket, buffer, kMaxDatagram);
    const velk_core::NtpTimestamp arrival = velk_core::ntp_now();
    if (received && !*received) {
      run = 0;
      const velk_runtime::error_code ec = co_await velk_runtime::wait_readable(socket);
      // A wait cancelled by the task's abort is the shutdown, not a receive error.
      if (ec == velk_runtime::asio::error::operation_aborted) co_return;
      continue;
    }
    if (!received) {
      VELK_DEBUG(kServerTarget, "recv error", log::text("error", received.error().message()));
      continue;
    }
    if ((*received)->too_long) {
      VELK_DEBUG(kServerTarget, "recv error",
                 log::text("error", "datagram longer than 2048 bytes"));
      continue;
    }
    const velk_runtime::Datagram& got = **received;
    const auto& peer = got.from;
    const std::span<const std::uint8_t> datagram(buffer.data(), got.size);

    if (!ctx.server.is_allowed(velk_config::from_asio(peer.address()))) {
      ServerCounters::bump(counters.access_denied);
      continue;
    }
    const double unix_now = unix_seconds(velk_platform::wall_now());

    if (ctx.limiter) {
      const RateDecision decision = ctx.limiter->check(peer.address(), velk_platform::mono_now());
      if (decision != RateDecision::Allowed) {
        if (decision == RateDecision::Dropped) {
          ServerCounters::bump(counters.rate_dropped);
        } else {
          ServerCounters::bump(counters.rate_kod);
        }
        ctx.clients->record(peer.address(), unix_now, RequestKind::Limited, 0);
        if (decision == RateDecision::Kod) {
          const auto req = velk_core::NtpHeader::parse(datagram);
          if (req && req->mode == 3) {
            const auto kiss = rate_kiss(*req).serialize();
            velk_runtime::error_code ignored;
            socket.send_to(velk_runtime::asio::buffer(kiss), peer, 0, ignored);
          }
        }
        continue;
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
            continue;
          case velk_nts::NtsRequestError::BadCookie: {
            ServerCounters::bump(counters.nts_nak);
            const auto req = velk_core::NtpHeader::parse(datagram);
            if (req && req->mode == 3) {
              const auto nak = velk_nts::packet::build_nts_nak(*req, opened.error().unique_id);
              velk_runtime::error_code ignored;
              socket.send_to(velk_runtime::asio::buffer(nak), peer, 0, ignored);
            }
            continue;
          }
        }
      }
    }

    const auto header = build_ntp_reply(*ctx.system, datagram, arrival);
    if (!header) {
      ServerCounters::bump(counters.invalid);
      continue;
    }
    std::array<std::uint8_t, velk_core::kHeaderSize> plain{};
    std::vector<std::uint8_t> secured;
    std::span<const std::uint8_t> reply;
    if (nts) {
      ServerCounters::bump(counters.answered_nts);
      secured = velk_nts::packet::build_server_response(*header, *nts, *ctx.cookie_keys);
      reply = secured;
    } else {
      plain = header->serialize();
      reply = plain;
    }
    ServerCounters::bump(counters.answered);
    ctx.clients->record(peer.address(), unix_now, nts ? RequestKind::Nts : RequestKind::Plain,
                        header->version);

    // A non-blocking send: a reply that does not fit the socket's send buffer is dropped, as
    // the network may drop it, rather than holding up the requests queued behind it.
    velk_runtime::error_code ec;
    socket.send_to(velk_runtime::asio::buffer(reply.data(), reply.size()), peer, 0, ec);
    if (ec) {
      VELK_DEBUG(kServerTarget, "send error", log::display("peer", peer),
                 log::text("error", ec.message()));
    }
  }
}

}  // namespace velkd
