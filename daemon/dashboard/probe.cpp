// The ping test: a few NTP or NTS queries of any time server, each reported as a sample.

#include "daemon/dashboard/probe.hpp"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "config/address.hpp"
#include "config/asio_address.hpp"
#include "core/packet.hpp"
#include "core/sample.hpp"
#include "daemon/dashboard/status_json.hpp"
#include "daemon/sources.hpp"
#include "nts/client.hpp"
#include "nts/packet.hpp"
#include "platform/time.hpp"
#include "runtime/blocking.hpp"
#include "runtime/net.hpp"
#include "runtime/utf8.hpp"

namespace velkd::probe {
namespace {

namespace asio = velk_runtime::asio;
using velk_runtime::awaitable;
using velk_runtime::error_code;
using velk_runtime::udp;

// Checks a time server by sending it a few NTP requests and turns whatever happens into JSON. The
// route decodes the body, takes a permit and runs the test under one overall time limit. The test
// validates the target, performs the key exchange first when NTS is asked for, resolves the NTP
// address, connects one UDP socket and then sends its requests one after another. The socket, the
// NTS session and the receive buffer are shared by those requests, so they must not overlap.
// Ordinary failures travel as values, either the result's error or a failed sample, while
// cancellation travels as an exception.
nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// A cancelled wait means the test is being abandoned: leave at once.
void throw_if_aborted(const error_code& ec) {
  // Other errors return normally, so the caller can still turn them into a failed sample.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

// The wait for the resolver is a channel receive, so an abandoned test does not wait for a slow
// look-up; a late result is dropped with the channel.
awaitable<std::optional<udp::endpoint>> resolve_first(std::string text) {
  // A literal address and port needs no look-up and never touches the blocking pool.
  if (const auto sa = velk_config::SocketAddr::parse(text)) {
    co_return velk_config::to_udp_endpoint(*sa);
  }
  // The last colon separates the port, so the colons inside a bracketed IPv6 host stay with the
  // host. "example.org:123" gives host "example.org" and port 123; a text without a colon has no
  // port and is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) co_return std::nullopt;
  std::string host = text.substr(0, colon);
  const auto port = velk_config::parse_port(std::string_view(text).substr(colon + 1));
  if (!port) co_return std::nullopt;
  // The brackets belong to the address-and-port notation only; the resolver is given the bare
  // host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The resolver reads the name up to its first NUL: a name holding one is no name at all.
  if (host.find('\0') != std::string::npos) co_return std::nullopt;
  using Channel = asio::experimental::concurrent_channel<void(error_code, udp::endpoint, bool)>;
  // The channel belongs to the pool, which outlives every caller: the look-up may hold it after
  // the caller and its event loop are gone.
  auto channel = std::make_shared<Channel>(velk_runtime::blocking_pool().get_executor(), 1);
  // The job owns copies of the host, the port text and the channel pointer, because the coroutine
  // that posted it may be destroyed while the blocking resolve call is still running. The
  // channel's capacity of one lets the result be stored even when it is ready before the receive
  // below has started.
  asio::post(velk_runtime::blocking_pool(), [channel, host, service = std::to_string(*port)] {
    udp::resolver resolver(velk_runtime::blocking_pool().get_executor());
    error_code ec;
    const auto results = resolver.resolve(host, service, udp::resolver::flags(), ec);
    // An empty answer can come without an error code, so the flag sent along, not the code, tells
    // the receiver whether the endpoint is usable.
    if (ec || results.empty()) {
      (void)channel->try_send(ec, udp::endpoint(), false);
    } else {
      (void)channel->try_send(error_code{}, results.begin()->endpoint(), true);
    }
  });
  // The tuple form hands the error back as a value instead of throwing it.
  auto [ec, endpoint, found] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  throw_if_aborted(ec);
  if (ec || !found) co_return std::nullopt;
  co_return endpoint;
}

namespace {

// Whether an NTS target names a port that is no port number ("host:70000", "host:x",
// "[::1]:x"). Completing such a text with the default port would hide the typo and send the
// key exchange to a host named "host:70000".
bool names_bad_port(std::string_view text) {
  // With brackets, whatever follows ']' must be a colon and a valid port. "[::1]" passes because
  // nothing follows, "[::1]x" is bad, and a missing ']' is left for the host and port splitter to
  // judge.
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 == text.size()) return false;
    return text[close + 1] != ':' || !velk_config::parse_port(text.substr(close + 2));
  }
  // Exactly one colon means host and port. "::1" has more than one and is taken as an address
  // without a port, while "host:70000" is reported because 70000 exceeds 65535.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return false;  // no port, or a bare IPv6 address
  }
  return !velk_config::parse_port(text.substr(colon + 1));
}

// A colon in the server name can only mean an IPv6 address here, which needs brackets to keep its
// port apart: "2001:db8::1" with 123 becomes "[2001:db8::1]:123".
std::string ntp_address_text(const std::string& server, std::uint16_t port) {
  if (server.find(':') != std::string::npos) return fmt::format("[{}]:{}", server, port);
  return fmt::format("{}:{}", server, port);
}

// What each request of a test works with; all of it lives in the test's frame.
struct Exchange {
  // The members are references, so run must await each request to its end before its own frame
  // goes away.
  udp::socket& socket;
  std::optional<velk_nts::NtsSession>& session;  // present for NTS tests
  // Reused by each request; only the bytes counted by the latest receive are meaningful.
  std::array<std::uint8_t, kReceiveBuffer + 1>& buffer;
  const ProbeOptions& options;
};

// One request and its wait: exactly one sample, or nothing when the request could not be built
// (the NTS jar is empty), which ends the test.
awaitable<std::optional<ProbeSample>> one_request(Exchange x) {
  const velk_core::NtpTimestamp t1 = velk_core::ntp_now();
  const velk_core::NtpHeader header = velk_core::NtpHeader::client_request(t1);
  std::vector<std::uint8_t> packet;
  velk_nts::packet::UniqueId unique_id{};
  if (x.session) {
    auto request = velk_nts::packet::build_client_request(*x.session, header);
    if (!request) co_return std::nullopt;
    packet = std::move(request->packet);
    unique_id = request->unique_id;
  } else {
    const auto bytes = header.serialize();
    packet.assign(bytes.begin(), bytes.end());
  }

  auto [send_ec, sent] =
      co_await x.socket.async_send(asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
  (void)sent;
  throw_if_aborted(send_ec);
  if (send_ec) co_return ProbeSample::failure("send failed: " + io_text(send_ec));

  const auto deadline = velk_platform::mono_now() + x.options.reply_wait;
  for (;;) {
    const auto left = deadline - velk_platform::mono_now();
    if (left <= velk_runtime::Duration::zero()) break;
    auto received = co_await velk_runtime::with_timeout(
        std::chrono::duration_cast<velk_runtime::Duration>(left),
        velk_runtime::receive(x.socket, x.buffer, kReceiveBuffer));
    if (!received) break;
    if (!*received) {
      throw_if_aborted(received->error());
      co_return ProbeSample::failure("no reply (" + io_text(received->error()) + ")");
    }
    // The reply arrived when the system stamped it, before this task got to read it.
    const velk_core::NtpTimestamp t4 = velk_core::ntp_earlier(
        velk_core::ntp_from_wall((*received)->read_at), (*received)->age_ns);
    const std::span<const std::uint8_t> bytes(x.buffer.data(), (*received)->size);
    velk_core::NtpHeader reply;
    if (x.session) {
      auto checked = velk_nts::packet::check_server_response(*x.session, bytes, unique_id);
      if (!checked) {
        if (checked.error() == velk_nts::NtsReplyError::Nak) {
          co_return ProbeSample::failure("server refused our NTS cookie");
        }
        continue;  // not ours or not genuine: keep waiting for the real reply
      }
      reply = *checked;
    } else {
      auto parsed = velk_core::NtpHeader::parse(bytes);
      if (!parsed) continue;
      reply = *parsed;
    }
    auto sample = velk_core::Sample::from_reply(reply, t1, t4);
    if (!sample) {
      if (sample.error().kind == velk_core::ReplyError::OriginMismatch) continue;
      co_return ProbeSample::failure("rejected reply: " + velk_core::debug_text(sample.error()));
    }
    ProbeSample ok;
    ok.ok = true;
    ok.offset = sample->offset;
    ok.delay = sample->delay;
    ok.stratum = sample->stratum;
    ok.authenticated = x.session.has_value();
    co_return ok;
  }
  co_return ProbeSample::failure("no reply (timeout)");
}

}  // namespace

// Decodes one code point at a time, taking the sequence length from the lead byte. E3 80 80 starts
// with 3, then becomes 0xC0 and 0x3000, the ideographic space, so the result is true. Plain byte
// comparison would miss such multi-byte spaces.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = b0;
    std::size_t len = 1;
    if (b0 >= 0xC0 && b0 < 0xE0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    }
    // A sequence cut off by the end of the text stops the scan, which keeps the loop below from
    // reading past the view.
    if (i + len > s.size()) return false;
    // Each continuation byte contributes its low six bits.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
        (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000) {
      return true;
    }
    i += len;
  }
  return false;
}

// Leaves ok false and the measured values empty, so they serialize as null.
ProbeSample ProbeSample::failure(std::string why) {
  ProbeSample s;
  s.error = std::move(why);
  return s;
}

// The keys keep their insertion order, and absent values are written as null rather than left out,
// so a reader finds the same members in each sample.
nlohmann::ordered_json ProbeSample::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = ok;
  j["offset"] = dashboard::json_float(offset);
  j["delay"] = dashboard::json_float(delay);
  j["stratum"] = stratum ? nlohmann::ordered_json(*stratum) : nlohmann::ordered_json(nullptr);
  j["authenticated"] = authenticated;
  j["error"] = optional_text(error);
  return j;
}

// For problems met before the first request: the address stays empty and the sample list has no
// entries.
ProbeResult ProbeResult::failed(std::string target, bool nts, std::string message) {
  ProbeResult r;
  r.target = std::move(target);
  r.nts = nts;
  r.error = std::move(message);
  return r;
}

// Copies the message at once, so the view may point into a temporary, such as the formatted text
// that run passes.
ProbeResult ProbeResult::failed_static(std::string target, bool nts, std::string_view message) {
  return failed(std::move(target), nts, std::string(message));
}

nlohmann::ordered_json ProbeResult::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["target"] = target;
  j["address"] = optional_text(address);
  j["nts"] = nts;
  j["nts_info"] = optional_text(nts_info);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Without samples this still yields an empty array, not null.
  for (const auto& s : samples) list.push_back(s.serialize());
  j["samples"] = std::move(list);
  j["error"] = optional_text(error);
  return j;
}

awaitable<ProbeResult> run(std::string target, bool nts, std::uint32_t samples,
                           ProbeOptions options) {
  const std::uint32_t count = samples == 0 ? 1 : std::min(samples, kMaxSamples);
  std::string text(velk_runtime::trim_unicode(target));
  if (text.empty() || text.size() > kMaxTargetBytes || has_white_space(text)) {
    co_return ProbeResult::failed_static(
        std::move(text), nts,
        fmt::format("Enter a server name or address, like {}.", kExampleHost));
  }

  std::optional<velk_nts::NtsSession> session;
  std::optional<std::string> nts_info;
  std::string ntp_text;
  if (nts) {
    const auto hp = names_bad_port(text) ? std::nullopt : split_host_port_trimmed(text, kNtsKePort);
    if (!hp) co_return ProbeResult::failed_static(std::move(text), nts, "That address isn't valid.");
    auto config = options.tls_config ? options.tls_config()
                                     : velk_nts::nts_tls_client_config(std::nullopt);
    if (!config) {
      co_return ProbeResult::failed(std::move(text), nts,
                                    "TLS setup failed: " + config.error().display());
    }
    auto ke = co_await velk_nts::client::key_exchange_within(options.key_exchange_limit, hp->host,
                                                             hp->port, *config);
    if (!ke) {
      co_return ProbeResult::failed(std::move(text), nts,
                                    "NTS key exchange failed: " + ke.error().display());
    }
    ntp_text = ntp_address_text(ke->server, ke->port);
    nts_info = fmt::format("key exchange OK, {} cookies, NTP at {}", ke->session.cookies.size(),
                           ntp_text);
    session = std::move(ke->session);
  } else {
    ntp_text = velk_config::with_default_port(text, kNtpPort);
  }

  const auto endpoint = co_await (options.resolve ? options.resolve : resolve_first)(ntp_text);
  if (!endpoint) {
    co_return ProbeResult::failed(std::move(text), nts, fmt::format("Couldn't resolve {}.", ntp_text));
  }
  const auto ex = co_await asio::this_coro::executor;
  // A mapped address is reached at the IPv4 address it maps; the result names it as written.
  const std::string address = velk_config::from_endpoint(*endpoint).to_string();
  auto opened = velk_runtime::client_udp(ex, *endpoint);
  if (!opened && !opened.error().connecting) {
    co_return ProbeResult::failed(std::move(text), nts, "Socket error: " + io_text(opened.error().ec));
  }
  if (!opened) {
    co_return ProbeResult::failed(std::move(text), nts,
                                  fmt::format("Can't reach {}: {}", address, io_text(opened.error().ec)));
  }
  udp::socket socket = std::move(*opened);

  ProbeResult result;
  result.target = std::move(text);
  result.address = address;
  result.nts = nts;
  result.nts_info = std::move(nts_info);
  std::array<std::uint8_t, kReceiveBuffer + 1> buffer{};
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) co_await velk_runtime::sleep_for(options.pause);
    auto sample = co_await one_request(Exchange{socket, session, buffer, options});
    if (!sample) {
      result.samples.push_back(ProbeSample::failure("out of NTS cookies"));
      break;
    }
    result.samples.push_back(std::move(*sample));
  }
  co_return result;
}

}  // namespace velkd::probe

namespace velkd::dashboard {
namespace {

// Describes the offending value for error messages. Scalars other than null show their value,
// while arrays and objects are only named, which keeps large input out of the message.
std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string:
      // Dumping adds the quotes and escapes, and replaces invalid UTF-8 instead of throwing.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", json_float_text(v.get<double>()));
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace

// Reports the first problem found and ignores unknown members. Only an absent optional member
// keeps its default; an explicit null is a type error.
std::expected<ProbeJson, std::string> probe_json(const nlohmann::json& body) {
  if (!body.is_object()) {
    return std::unexpected("invalid type: " + json_kind(body) + ", expected struct ProbeJson");
  }
  ProbeJson out;
  const auto target = body.find("target");
  if (target == body.end()) return std::unexpected(std::string("missing field `target`"));
  if (!target->is_string()) {
    return std::unexpected("target: invalid type: " + json_kind(*target) + ", expected a string");
  }
  out.target = target->get<std::string>();
  if (const auto nts = body.find("nts"); nts != body.end()) {
    if (!nts->is_boolean()) {
      return std::unexpected("nts: invalid type: " + json_kind(*nts) + ", expected a boolean");
    }
    out.nts = nts->get<bool>();
  }
  if (const auto samples = body.find("samples"); samples != body.end()) {
    // The range is checked before narrowing to 32 bits. 0 is accepted here and raised to 1 by run;
    // 5000000000 and -1 fall to the invalid value branch, and 4.5 to the invalid type branch.
    if (samples->is_number_unsigned() &&
        samples->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      out.samples = static_cast<std::uint32_t>(samples->get<std::uint64_t>());
    } else if (samples->is_number_integer()) {
      return std::unexpected("samples: invalid value: " + json_kind(*samples) + ", expected u32");
    } else {
      return std::unexpected("samples: invalid type: " + json_kind(*samples) + ", expected u32");
    }
  }
  return out;
}

// The body is checked before a permit is taken, so a malformed request never occupies a test slot.
RouteResult probe_with(Request request, SharedDashboardState state, ProbeRouteOptions options) {
  auto body = json_body(request);
  if (!body) co_return std::move(body.error());
  auto parsed = probe_json(*body);
  if (!parsed) co_return unprocessable_body(parsed.error());
  // Does not wait for a free permit: a busy service answers 429 at once.
  auto permit = state->probe_permits->try_acquire();
  if (!permit) co_return error_status(429, "Another test is running. Try again in a moment.");
  // The default waits fit inside the 30 s limit: 10 s for the key exchange, 8 replies of 2 s and 7
  // pauses of 0.3 s make 28.1 s, leaving 1.9 s for the look-up and the rest.
  auto result = co_await velk_runtime::with_timeout(
      options.limit,
      probe::run(std::move(parsed->target), parsed->nts, parsed->samples, std::move(options.run)));
  if (!result) co_return error_status(504, "The test took too long.");
  Response answer = json_text_response(json_text(result->serialize()));
  // Given back once the test is over and its answer is built, without waiting for this coroutine's
  // frame to be destroyed.
  permit.reset();
  co_return answer;
}

// Not a coroutine itself: it moves its arguments into probe_with and returns that awaitable.
RouteResult probe(Request request, SharedDashboardState state) {
  return probe_with(std::move(request), std::move(state), {});
}

}  // namespace velkd::dashboard
