#include "daemon/sources.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "config/asio_address.hpp"
#include "core/packet.hpp"
#include "nts/packet.hpp"
#include "platform/os.hpp"
#include "runtime/log.hpp"
#include "runtime/net.hpp"
#include "runtime/race.hpp"
#include "runtime/utf8.hpp"

namespace velkd {

namespace {

namespace log = velk_runtime::log;
namespace asio = velk_runtime::asio;
using velk_config::IpAddr;
using velk_config::SocketAddr;
using velk_runtime::awaitable;
using velk_runtime::error_code;

// The IP part of a socket address, as the seen set holds it.
IpAddr ip_of(const SocketAddr& a) { return a.ip(); }

}  // namespace

std::string io_text(const velk_runtime::error_code& ec) {
  // Boost and the standard library have separate system categories, so the number is rewrapped to
  // get the same wording as other system errors. Other categories, such as some resolver errors,
  // keep their own message.
  if (ec.category() == boost::system::system_category()) {
    return velk_platform::os_error_text(std::error_code(ec.value(), std::system_category()));
  }
  return ec.message();
}

// ---- host and port --------------------------------------------------------------------------

std::optional<HostPort> split_host_port(std::string_view text, std::uint16_t default_port) {
  const std::string completed = velk_config::with_default_port(text, default_port);
  // The last colon separates the port, because an IPv6 host contains colons itself: `[::1]:4460`
  // gives host `::1` and port 4460. A missing colon or an unreadable port gives no result.
  const std::size_t colon = completed.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string_view host(completed.data(), colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  const auto port = velk_config::parse_port(std::string_view(completed).substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

std::optional<HostPort> split_host_port_trimmed(std::string_view text,
                                                std::uint16_t default_port) {
  return split_host_port(velk_runtime::trim_unicode(text), default_port);
}

awaitable<std::expected<std::vector<SocketAddr>, std::string>> lookup_host(std::string text) {
  // A literal address with a port needs no resolver and returns at once.
  if (const auto sa = SocketAddr::parse(text)) co_return std::vector<SocketAddr>{*sa};
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) co_return std::unexpected(std::string("invalid socket address"));
  std::string host = text.substr(0, colon);
  const auto port = velk_config::parse_port(std::string_view(text).substr(colon + 1));
  if (!port) co_return std::unexpected(std::string("invalid port value"));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  // The resolution runs on its own; the wait for it is a channel receive, which an abort ends at
  // once. A late result is then dropped with the channel.
  using Results = velk_runtime::udp::resolver::results_type;
  const auto ex = co_await asio::this_coro::executor;
  auto channel =
      std::make_shared<asio::experimental::concurrent_channel<void(error_code, Results)>>(ex, 1);
  auto resolver = std::make_shared<velk_runtime::udp::resolver>(ex);
  resolver->async_resolve(host, std::to_string(*port), velk_runtime::udp::resolver::flags(),
                          [channel, resolver](const error_code& ec, Results results) {
                            (void)channel->try_send(ec, std::move(results));
                          });
  auto [ec, results] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(io_text(ec));
  std::vector<SocketAddr> out;
  for (const auto& entry : results) out.push_back(velk_config::from_endpoint(entry.endpoint()));
  co_return out;
}

namespace sources {

// ---- set-up ---------------------------------------------------------------------------------

std::chrono::seconds next_retry_delay(std::chrono::seconds delay) noexcept {
  // Doubles up to the cap: 4 s becomes 8 s, and once the cap is reached the delay stays there.
  return std::min(delay * 2, kMaxRetryDelay);
}

bool retry_fits(velk_platform::MonoTime now, std::optional<velk_platform::MonoTime> deadline,
                std::chrono::seconds delay) noexcept {
  if (!deadline) return true;
  // The wait must end by the deadline, and ending exactly on it still counts: at 6 s with a
  // deadline of 14 s, a delay of 8 s fits and one of 9 s does not.
  return now + delay <= *deadline;
}

namespace {
// The deadline of a retry window; none when the window is too large to represent.
std::optional<velk_platform::MonoTime> retry_deadline(velk_platform::MonoTime start,
                                                      std::chrono::seconds window) {
  using ns = std::chrono::nanoseconds;
  // The longest window that can be added to `start` without overflowing the nanosecond count.
  // Anything at or above it means no deadline, so retries do not run out.
  const auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(
      ns::max() - start.time_since_epoch());
  if (window >= max_secs) return std::nullopt;
  return start + window;
}
}  // namespace

// Lists the waits a window allows, using the same helpers as `setup_sources` but counting set-up
// itself as instant. With a first delay of 2 s and no cap reached, a window of 14 s gives 2, 4 and
// 8, which end exactly on the deadline.
std::vector<std::chrono::seconds> retry_schedule(std::chrono::seconds window) {
  std::vector<std::chrono::seconds> waits;
  const velk_platform::MonoTime start{};
  const auto deadline = retry_deadline(start, window);
  auto now = start;
  auto delay = kFirstRetryDelay;
  // The limit of 1000 ends the loop when there is no deadline and `retry_fits` stays true.
  while (retry_fits(now, deadline, delay) && waits.size() < 1000) {
    waits.push_back(delay);
    now += delay;
    delay = next_retry_delay(delay);
  }
  return waits;
}

namespace {

// One set-up run's shared state, held by reference: `seen` and `result` carry over from entry to
// entry and from one retry to the next, so the objects must outlive the pass.
struct SetupPass {
  const SetupHooks& hooks;
  std::set<IpAddr>& seen;
  std::vector<SharedSource>& result;

  // Sets up one entry; true when it added at least one source.
  awaitable<bool> nts_entry(const velk_config::SourceConfig& entry) {
    const auto split = split_host_port(entry.address, velk_nts::client::kDefaultKePort);
    if (!split) {
      VELK_WARN(kSourcesTarget, "invalid NTS-KE address; skipping",
                log::text("source", entry.address));
      co_return false;
    }
    auto tls = velk_nts::nts_tls_client_config(entry.ca);
    if (!tls) {
      VELK_WARN(kSourcesTarget, "cannot set up TLS for NTS; skipping",
                log::text("source", entry.address), log::text("error", tls.error().display()));
      co_return false;
    }
    // The configured address names the key exchange server. The NTP server to poll comes from its
    // answer and may be a different host and port.
    auto ke = co_await hooks.key_exchange(split->host, split->port, *tls);
    if (!ke) {
      VELK_WARN(kSourcesTarget, "NTS-KE failed; skipping this source",
                log::text("source", entry.address), log::text("error", ke.error().display()));
      co_return false;
    }
    // A colon in the name marks an IPv6 address, which needs brackets so its colons are not taken
    // for the port separator: `::1` with port 123 becomes `[::1]:123`.
    const std::string ntp = ke->server.find(':') != std::string::npos
                                ? fmt::format("[{}]:{}", ke->server, ke->port)
                                : fmt::format("{}:{}", ke->server, ke->port);
    auto addrs = co_await hooks.lookup(ntp);
    if (!addrs || addrs->empty()) {
      VELK_WARN(kSourcesTarget, "cannot resolve NTS server; skipping",
                log::text("source", entry.address), log::text("ntp", ntp));
      co_return false;
    }
    // One key exchange gives one source, so the first address is used. Duplicates are judged by IP
    // alone; the same IP on another port is still a duplicate.
    const SocketAddr addr = addrs->front();
    if (seen.contains(ip_of(addr))) co_return false;
    seen.insert(ip_of(addr));
    VELK_INFO(kSourcesTarget, "added NTS source (key exchange OK)",
              log::text("source", entry.address), log::display("addr", addr),
              log::field("cookies", ke->session.cookies.size()));
    auto state = std::make_shared<SourceState>(entry.address, addr);
    // Keeps the key exchange host and port, not the NTP ones, because a later renewal contacts
    // that server again. The session is moved here, so its cookies have to be counted for the log
    // before this line.
    state->nts.emplace(split->host, *tls, std::move(ke->session), split->port);
    result.push_back(std::move(state));
    co_return true;
  }

  awaitable<bool> plain_entry(const velk_config::SourceConfig& entry) {
    auto addrs = co_await hooks.lookup(velk_config::with_default_port(entry.address, 123));
    if (!addrs) {
      VELK_WARN(kSourcesTarget, "could not resolve source", log::text("source", entry.address),
                log::text("error", addrs.error()));
      co_return false;
    }
    // A server entry yields one source; other types yield up to `max_servers`, where 0 is treated
    // as 1.
    const std::size_t limit = entry.type == velk_config::SourceType::Server
                                  ? 1
                                  : std::max<std::size_t>(entry.max_servers, 1);
    std::size_t created = 0;
    for (const SocketAddr& addr : *addrs) {
      if (created >= limit) break;
      // Addresses already in use do not count towards the limit: with a limit of 2 and three
      // addresses of which the first is taken, the second and third are added.
      if (seen.contains(ip_of(addr))) continue;
      seen.insert(ip_of(addr));
      VELK_INFO(kSourcesTarget, "added source", log::text("source", entry.address),
                log::display("addr", addr));
      result.push_back(std::make_shared<SourceState>(entry.address, addr));
      ++created;
    }
    co_return created > 0;
  }
};

}  // namespace

// Works through the entries one after another and returns what could be set up, which may be an
// empty list. Parameters are taken by value so that they live in the coroutine across its waits.
awaitable<std::vector<SharedSource>> setup_sources(std::vector<velk_config::SourceConfig> entries,
                                                   std::chrono::seconds retry_window,
                                                   SetupHooks hooks) {
  const auto start = velk_platform::mono_now();
  const auto deadline = retry_deadline(start, retry_window);
  std::set<IpAddr> seen;
  std::vector<SharedSource> result;
  auto delay = kFirstRetryDelay;
  SetupPass pass{hooks, seen, result};

  std::vector<velk_config::SourceConfig> pending = std::move(entries);
  for (;;) {
    std::vector<velk_config::SourceConfig> failed;
    for (auto& entry : pending) {
      const bool added = entry.nts ? co_await pass.nts_entry(entry) : co_await pass.plain_entry(entry);
      // Moved only now that the pass is finished with the entry. `failed` becomes the next round's
      // list, so entries that succeeded are not set up twice.
      if (!added) failed.push_back(std::move(entry));
    }
    if (failed.empty()) break;
    // The clock is read again because lookups and key exchanges use up part of the window as well.
    if (!retry_fits(velk_platform::mono_now(), deadline, delay)) {
      // With a window of zero no retry was asked for, so there is no message about giving up.
      if (retry_window.count() != 0) {
        for (const auto& entry : failed) {
          VELK_WARN(kSourcesTarget, "giving up on this source for now",
                    log::text("source", entry.address));
        }
      }
      break;
    }
    VELK_INFO(kSourcesTarget, "some sources are not reachable yet; retrying",
              log::field("unresolved", failed.size()), log::field("retry_in_s", delay.count()));
    co_await hooks.sleep(delay);
    delay = next_retry_delay(delay);
    pending = std::move(failed);
  }
  co_return result;
}

// ---- polling --------------------------------------------------------------------------------

std::string kiss_code_text(const velk_core::ReferenceId& code) {
  const std::string_view bytes(reinterpret_cast<const char*>(code.data()), code.size());
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const velk_runtime::Utf8Unit d = velk_runtime::decode_utf8_at(bytes, i);
    velk_runtime::append_utf8(out, d.ok ? d.cp : U'\uFFFD');
    i += d.len;
  }
  return out;
}

// Applies one poll's result to the source's status in a single locked step, and returns the wait
// until the next poll or nothing when polling must end.
std::optional<velk_runtime::Duration> record_outcome(SourceState& source,
                                                     const PollOutcome& outcome,
                                                     std::uint64_t epoch_at_poll,
                                                     std::uint32_t count,
                                                     const PollTiming& timing) {
  const SocketAddr addr = source.address;
  return source.with_status([&](SourceStatus& st) -> std::optional<velk_runtime::Duration> {
    // One bit per poll, newest lowest, and the oldest falls off at eight. From 00000111 a failure
    // gives 00001110 and a sample gives 00001111, so the shift has to come before the bit is set.
    st.reach = static_cast<std::uint8_t>(st.reach << 1);
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, PollOutcome::Sample>) {
            st.reach |= 1;
            st.unsynchronized = false;
            // The epoch was read before the request went out. If it has changed since, the
            // sample's timestamps may mix the clock before and after a step, so it stays out of
            // the filter, although the server still counts as reached.
            if (st.epoch == epoch_at_poll) {
              const auto now = velk_platform::mono_now();
              st.filter.push(o.sample, filter_time(now));
              st.last_sample_at = now;
              VELK_DEBUG(kSourcesTarget, "sample", log::display("addr", addr),
                         log::field("offset", o.sample.offset), log::field("delay", o.sample.delay),
                         log::field("stratum", o.sample.stratum));
            } else {
              VELK_DEBUG(kSourcesTarget, "discarding sample taken across a clock step",
                         log::display("addr", addr));
            }
          } else if constexpr (std::is_same_v<T, PollOutcome::RateLimited>) {
            // Doubles the interval up to 1024 units: 64 becomes 128, and 1024 stays.
            st.poll = std::min<std::uint64_t>(st.poll * 2, 1024);
            VELK_WARN(kSourcesTarget, "rate limited by source (KoD RATE); backing off",
                      log::display("addr", addr), log::field("poll", st.poll));
          } else if constexpr (std::is_same_v<T, PollOutcome::Denied>) {
            st.denied = true;
            VELK_WARN(kSourcesTarget, "source refused service; no longer polling it",
                      log::display("addr", addr), log::text("code", o.code));
          } else if constexpr (std::is_same_v<T, PollOutcome::Failed>) {
            // Other failures leave the flag as it was, since a timeout says nothing about the
            // server's clock; a sample clears it.
            if (o.unsynchronized) st.unsynchronized = true;
            VELK_DEBUG(kSourcesTarget, "poll failed", log::display("addr", addr),
                       log::text("why", o.why));
          } else {
            VELK_WARN(kSourcesTarget, "NTS problem", log::display("addr", addr),
                      log::text("why", o.why));
          }
        },
        outcome.value);
    if (st.denied) return std::nullopt;
    // Counts 0, 1 and 2 use the first interval; from the fourth poll on the source's own `poll`
    // value decides.
    if (count < 3) return timing.first_interval;
    return timing.poll_unit * static_cast<std::int64_t>(st.poll);
  });
}

std::optional<PollOutcome> judge_reply(const velk_core::NtpHeader& header,
                                       velk_core::NtpTimestamp origin, velk_core::NtpTimestamp t1,
                                       velk_core::NtpTimestamp t4) {
  using Outcome = PollOutcome;
  // A reply to another request (or a forgery) is not ours, whatever it claims to be: ignoring
  // it keeps one stray datagram from ending the wait.
  if (header.origin != origin) return std::nullopt;
  auto sample = velk_core::Sample::from_reply(header, origin, t1, t4);
  if (sample) return Outcome{Outcome::Sample{*sample}};
  const auto& e = sample.error();
  switch (e.kind) {
    case velk_core::ReplyError::OriginMismatch:
      return std::nullopt;
    case velk_core::ReplyError::KissOfDeath: {
      const std::string code = kiss_code_text(e.code);
      if (code == "DENY" || code == "RSTR") return Outcome{Outcome::Denied{code}};
      if (code == "RATE") return Outcome{Outcome::RateLimited{}};
      // Any other code with the alarm leap indicator (INIT, or the all-zero identifier a server
      // with no source of its own answers with) is the server saying it has no time to give:
      // it is no candidate until it answers with a usable sample again.
      const bool unsynchronized = header.leap == 3 || e.code == velk_core::ReferenceId{};
      return Outcome{Outcome::Failed{"kiss code " + code, unsynchronized}};
    }
    case velk_core::ReplyError::NotAServerReply:
      return Outcome{Outcome::Failed{"NotAServerReply"}};
    case velk_core::ReplyError::Unsynchronized:
      return Outcome{Outcome::Failed{"Unsynchronized", true}};
    case velk_core::ReplyError::ZeroTransmit:
      return Outcome{Outcome::Failed{"ZeroTransmit"}};
  }
  return Outcome{Outcome::Failed{velk_core::debug_text(e)}};
}

namespace {

constexpr std::size_t kReceiveBuffer = 2048;

using Outcome = PollOutcome;

// What an NTS request leaves for the check of its reply.
struct NtsRequestState {
  velk_nts::packet::UniqueId unique_id{};
};
struct BuiltNtsRequest {
  std::vector<std::uint8_t> packet;
  NtsRequestState request;
};
// A reply's header when it is an authentic reply to our request; `nak` for an NTS negative
// acknowledgement of it. Neither: the datagram is to be ignored.
struct CheckedNtsReply {
  std::optional<velk_core::NtpHeader> header;
  bool nak = false;
};

// The request for `header` with one cookie of the session, or nothing without a session or
// cookie. Holds the session lock only while it builds.
std::optional<BuiltNtsRequest> build_nts_request(NtsSourceState& nts,
                                                 const velk_core::NtpHeader& header);
// Checks a datagram against the session (which receives the reply's new cookies); a NAK
// clears the session so the next poll makes a new key exchange.
CheckedNtsReply check_nts_response(NtsSourceState& nts, std::span<const std::uint8_t> datagram,
                                   const NtsRequestState& request);

std::optional<BuiltNtsRequest> build_nts_request(NtsSourceState& nts,
                                                 const velk_core::NtpHeader& header) {
  // Without a session or a usable cookie the result is empty, which `poll` reports as an NTS
  // problem instead of sending an unprotected request.
  return nts.with_session(
      [&](std::optional<velk_nts::NtsSession>& session) -> std::optional<BuiltNtsRequest> {
        if (!session) return std::nullopt;
        auto built = velk_nts::packet::build_client_request(*session, header);
        if (!built) return std::nullopt;
        return BuiltNtsRequest{std::move(built->packet), {built->unique_id}};
      });
}

CheckedNtsReply check_nts_response(NtsSourceState& nts, std::span<const std::uint8_t> datagram,
                                   const NtsRequestState& request) {
  return nts.with_session([&](std::optional<velk_nts::NtsSession>& session) -> CheckedNtsReply {
    if (!session) return {};
    auto checked = velk_nts::packet::check_server_response(*session, datagram, request.unique_id);
    if (checked) return {*checked, false};
    if (checked.error() == velk_nts::NtsReplyError::Nak) {
      // With the session gone, `renew_if_needed` finds no cookies at the next poll and makes a new
      // key exchange.
      session.reset();
      return {std::nullopt, true};
    }
    // Any other mismatch is ignored, so `poll` keeps listening for the real reply until its
    // deadline.
    return {};
  });
}

// The milliseconds added to a wait: the wall clock's nanoseconds within the second, modulo 1000.
std::chrono::milliseconds wait_jitter() {
  const auto ns = velk_platform::wall_now().time_since_epoch().count();
  // The remainder of a negative count would be negative and shorten the wait.
  if (ns < 0) return std::chrono::milliseconds(0);
  // Gives 0 to 999: 1,234,567,890 ns leaves 234,567,890 within the second, and so 890 ms.
  return std::chrono::milliseconds((ns % 1'000'000'000) % 1000);
}

class Poller {
public:
  Poller(SharedSource source, velk_runtime::udp::socket socket, PollTiming timing)
      : source_(std::move(source)), socket_(std::move(socket)), timing_(timing) {}

  awaitable<Outcome> poll() {
    SourceState& src = *source_;
    std::optional<NtsRequestState> nts_request;
    if (src.nts) {
      if (auto problem = co_await renew_if_needed()) co_return std::move(*problem);
    }

    const velk_core::NtpTimestamp origin = velk_core::ntp_now();
    const auto header = velk_core::NtpHeader::client_request(origin);
    std::vector<std::uint8_t> packet;
    if (src.nts) {
      auto built = build_nts_request(*src.nts, header);
      if (!built) co_return Outcome{Outcome::NtsProblem{"no NTS cookie available"}};
      packet = std::move(built->packet);
      nts_request = std::move(built->request);
    } else {
      const auto bytes = header.serialize();
      packet.assign(bytes.begin(), bytes.end());
    }

    // The request leaves now: building (and sealing) it came after its transmit timestamp was
    // written, and that time is no part of the path to the server.
    const velk_core::NtpTimestamp t1 = velk_core::ntp_now();
    error_code ec;
    co_await socket_.async_send(asio::buffer(packet),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Outcome{Outcome::Failed{"send: " + io_text(ec)}};

    const auto deadline = std::chrono::steady_clock::now() + timing_.reply_timeout;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= velk_runtime::Duration::zero()) co_return Outcome{Outcome::Failed{"timeout"}};
      auto received = co_await velk_runtime::with_timeout(
          left, velk_runtime::receive(socket_, buffer_, kReceiveBuffer));
      if (!received) co_return Outcome{Outcome::Failed{"timeout"}};
      if (!*received) {
        if (received->error() == asio::error::operation_aborted) {
          throw boost::system::system_error(received->error());
        }
        co_return Outcome{Outcome::Failed{"recv: " + io_text(received->error())}};
      }
      // The reply arrived when the system stamped it, before this task got to read it.
      const velk_core::NtpTimestamp t4 = velk_core::ntp_earlier(
          velk_core::ntp_from_wall((*received)->read_at), (*received)->age_ns);
      if ((*received)->too_long) continue;  // never a reply of ours
      const std::span<const std::uint8_t> datagram(buffer_.data(), (*received)->size);

      std::optional<velk_core::NtpHeader> reply;
      if (src.nts) {
        auto checked = check_nts_response(*src.nts, datagram, *nts_request);
        if (checked.nak) co_return Outcome{Outcome::NtsProblem{"server sent NTSN; will redo NTS-KE"}};
        reply = checked.header;
      } else if (auto parsed = velk_core::NtpHeader::parse(datagram)) {
        reply = *parsed;
      }
      if (!reply) continue;
      if (auto outcome = judge_reply(*reply, origin, t1, t4)) co_return std::move(*outcome);
    }
  }

  velk_runtime::udp::socket& socket() { return socket_; }

private:
  // A renewal when the source holds no cookie; the problem when it failed.
  awaitable<std::optional<Outcome>> renew_if_needed() {
    NtsSourceState& nts = *source_->nts;
    // The lock is held for this check and again for storing the new session, but not during the
    // key exchange, which waits on the network.
    const bool has_cookies = nts.with_session(
        [](const std::optional<velk_nts::NtsSession>& s) { return s && !s->cookies.empty(); });
    if (has_cookies) co_return std::nullopt;
    auto ke = co_await velk_nts::client::key_exchange(nts.host, nts.port, nts.tls);
    if (!ke) {
      // The stored session is left as it is, so the next poll tries the renewal again.
      co_return Outcome{Outcome::NtsProblem{
          fmt::format("NTS-KE with {}: {}", nts.host, ke.error().display())}};
    }
    VELK_INFO(kSourcesTarget, "NTS-KE renewed", log::text("host", nts.host),
              log::field("cookies", ke->session.cookies.size()));
    nts.with_session([&](std::optional<velk_nts::NtsSession>& s) { s = std::move(ke->session); });
    co_return std::nullopt;
  }

  SharedSource source_;
  velk_runtime::udp::socket socket_;
  PollTiming timing_;
  // One byte longer than the limit passed to receive. `poll` skips datagrams reported as
  // `too_long`.
  std::array<std::uint8_t, kReceiveBuffer + 1> buffer_{};
};

}  // namespace

awaitable<void> poll_source(SharedSource source, std::shared_ptr<velk_runtime::Notify> notify,
                            PollTiming timing) {
  const auto ex = co_await asio::this_coro::executor;
  // A mapped address is reached at the IPv4 address it maps; the log names it as written.
  auto opened = velk_runtime::client_udp(ex, velk_config::to_udp_endpoint(source->address));
  if (!opened) {
    VELK_ERROR(kSourcesTarget,
               opened.error().connecting ? "cannot connect client socket" : "cannot create client socket",
               log::display("addr", source->address), log::text("error", io_text(opened.error().ec)));
    co_return;
  }

  Poller poller(source, std::move(*opened), timing);
  for (std::uint32_t count = 0;; ++count) {
    const std::uint64_t epoch_at_poll = source->with_status([](SourceStatus& s) { return s.epoch; });
    const Outcome outcome = co_await poller.poll();
    const auto wait = record_outcome(*source, outcome, epoch_at_poll, count, timing);
    notify->notify();
    if (!wait) co_return;
    velk_runtime::Duration total = *wait;
    if (timing.jitter) total += wait_jitter();
    co_await velk_runtime::sleep_for(total);
  }
}

}  // namespace sources
}  // namespace velkd
