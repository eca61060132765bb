/*
 * Turns key-exchange records into bytes and back, and decides whether a message from either side
 * is acceptable. A record is a 16-bit big-endian head, with the critical flag in its top bit and
 * the type in the other 15, then a 16-bit body length and the body. parse_records hands out a list
 * only for a complete message; check_client_request judges such a list for the server and
 * parse_server_response for the client. Nothing is remembered between calls, and a refused
 * response comes back as a KeError value.
 */
#include "nts/ke.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace velk_nts {

namespace {

constexpr std::string_view kTarget = "velk_nts::ke";

void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t read_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

KeRecord u16_record(std::uint16_t type, std::uint16_t value) {
  KeRecord r{{}, type, true};
  append_u16(r.body, value);
  return r;
}

KeRecord end_of_message() { return KeRecord{{}, ke::kEndOfMessage, true}; }

}  // namespace

// ---- KeError --------------------------------------------------------------------------------

std::string KeError::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Tls: return "TLS error: " + text_;
    case Kind::Pem: return "certificate/key file: " + text_;
    case Kind::Protocol: return "NTS-KE protocol error: " + text_;
    case Kind::ServerError: return fmt::format("NTS-KE server returned error code {}", code_);
    case Kind::Timeout: return "NTS-KE timed out";
  }
  return {};
}

// Kinds that carry text show it through the logger's quoting, in parentheses after the kind name.
// ServerError shows its number instead, and Timeout stands alone.
std::string KeError::debug() const {
  auto quoted = [&](std::string_view name) {
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "{}(", name);
    velk_runtime::log::append_quoted(out, text_);
    out.push_back(')');
    return fmt::to_string(out);
  };
  switch (kind_) {
    case Kind::Io: return quoted("Io");
    case Kind::Tls: return quoted("Tls");
    case Kind::Pem: return quoted("Pem");
    case Kind::Protocol: return quoted("Protocol");
    case Kind::ServerError: return fmt::format("ServerError({})", code_);
    case Kind::Timeout: return "Timeout";
  }
  return {};
}

// Only Io and Tls errors report a cause. to_error passes it on separately, although display
// already contains the same text.
std::optional<std::string> KeError::source() const {
  if (kind_ == Kind::Io || kind_ == Kind::Tls) return text_;
  return std::nullopt;
}

velk_runtime::Error to_error(const KeError& e) {
  if (auto cause = e.source()) return velk_runtime::Error(e.display(), {*cause});
  return velk_runtime::Error(e.display());
}

namespace ke {

// ---- messages -------------------------------------------------------------------------------

Bytes serialize_records(const std::vector<KeRecord>& records) {
  Bytes out;
  for (const KeRecord& r : records) {
    // The mask keeps a type from setting the critical bit by itself: type 5 gives 0x0005, or
    // 0x8005 when the record is critical.
    append_u16(out, static_cast<std::uint16_t>((r.record_type & 0x7FFF) | (r.critical ? 0x8000 : 0)));
    // The length field has 16 bits, so a body must not exceed 65535 bytes.
    append_u16(out, static_cast<std::uint16_t>(r.body.size()));
    out.insert(out.end(), r.body.begin(), r.body.end());
  }
  return out;
}

// The request is 16 bytes long: two records of 4 + 2 bytes and an empty closing record of 4.
Bytes client_request() {
  return serialize_records({u16_record(kNextProtocol, 0), u16_record(kAeadAlgorithm, kAeadAesSivCmac256),
                            end_of_message()});
}

Bytes server_response(std::vector<Bytes> cookies, std::optional<std::uint16_t> port) {
  std::vector<KeRecord> records;
  // The four extra places are for the protocol, algorithm, optional port and closing records.
  records.reserve(cookies.size() + 4);
  records.push_back(u16_record(kNextProtocol, 0));
  records.push_back(u16_record(kAeadAlgorithm, kAeadAesSivCmac256));
  if (port) records.push_back(u16_record(kPortNegotiation, *port));
  // Cookies go out as non-critical, unlike the other records here.
  for (Bytes& c : cookies) records.push_back(KeRecord{std::move(c), kNewCookie, false});
  records.push_back(end_of_message());
  return serialize_records(records);
}

Bytes error_response(std::uint16_t code) {
  return serialize_records({u16_record(kError, code), end_of_message()});
}

// ---- parsing --------------------------------------------------------------------------------

ParseResult parse_records(ByteView buffer) {
  ParseResult result;
  // The size limit applies only while the message is unfinished. Records parsed so far are
  // dropped, so a partial list never reaches the caller.
  auto incomplete = [&] {
    result.records.clear();
    if (buffer.size() > kMaxIncomplete) {
      result.state = ParseResult::State::Failed;
      result.error = KeError::protocol("NTS-KE message too large");
    } else {
      result.state = ParseResult::State::Incomplete;
    }
    return std::move(result);
  };
  std::size_t offset = 0;
  for (;;) {
    // The body check below runs before offset advances, so offset never passes the end and these
    // unsigned subtractions cannot wrap. With 10 bytes and a first body of 2, offset becomes 6 and
    // the 4 bytes left just hold another header.
    if (buffer.size() - offset < 4) return incomplete();
    const std::uint16_t head = read_u16(buffer.data() + offset);
    const std::size_t length = read_u16(buffer.data() + offset + 2);
    if (buffer.size() - offset - 4 < length) return incomplete();
    KeRecord r;
    r.record_type = head & 0x7FFF;
    r.critical = (head & 0x8000) != 0;
    const auto* body = buffer.data() + offset + 4;
    r.body.assign(body, body + length);
    offset += 4 + length;
    const bool end = r.record_type == kEndOfMessage;
    result.records.push_back(std::move(r));
    if (!end) continue;
    // The closing record must end the buffer: even one further byte fails the message instead of
    // being kept for a next one.
    if (offset != buffer.size()) {
      result.records.clear();
      result.state = ParseResult::State::Failed;
      result.error = KeError::protocol("data after End of Message");
      return result;
    }
    result.state = ParseResult::State::Complete;
    return result;
  }
}

// An odd length gives nullopt, while an empty body gives an empty list; neither passes the tests
// of the callers below.
std::optional<std::vector<std::uint16_t>> u16_list(ByteView body) {
  if (body.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> out;
  out.reserve(body.size() / 2);
  for (std::size_t i = 0; i < body.size(); i += 2) out.push_back(read_u16(body.data() + i));
  return out;
}

// Returns nullopt for an acceptable request, else an error code. When a type repeats, its last
// record decides, so a good algorithm list followed by one without the wanted id is refused.
std::optional<std::uint16_t> check_client_request(const std::vector<KeRecord>& records) {
  if (records.empty()) return 1;
  bool ntp = false;
  bool aead = false;
  auto contains = [](const KeRecord& r, std::uint16_t wanted) {
    const auto list = u16_list(r.body);
    return list && std::ranges::find(*list, wanted) != list->end();
  };
  for (const KeRecord& r : records) {
    switch (r.record_type) {
      case kEndOfMessage: break;
      case kNextProtocol: ntp = contains(r, 0); break;
      case kAeadAlgorithm: aead = contains(r, kAeadAesSivCmac256); break;
      default:
        // This ends the check at once, so code 0 takes precedence over the 1 given for a missing
        // offer.
        if (r.critical) return 0;
        break;
    }
  }
  if (ntp && aead) return std::nullopt;
  return 1;
}

std::expected<KeResponse, KeError> parse_server_response(const std::vector<KeRecord>& records) {
  bool ntp = false;
  bool aead = false;
  KeResponse response;
  // The server has to settle on one value where a client may offer several: a body of 00 0F 00 10
  // passes the algorithm test in check_client_request but fails here.
  auto exactly = [](const KeRecord& r, std::uint16_t wanted) {
    const auto list = u16_list(r.body);
    return list && list->size() == 1 && (*list)[0] == wanted;
  };
  for (const KeRecord& r : records) {
    switch (r.record_type) {
      case kEndOfMessage: break;
      case kNextProtocol: ntp = exactly(r, 0); break;
      case kError: {
        // An empty or odd-sized body still ends as a server error, with 65535 in place of a
        // readable code.
        const std::uint16_t code =
            (r.body.size() >= 2 && r.body.size() % 2 == 0) ? read_u16(r.body.data()) : 65535;
        return std::unexpected(KeError::server_error(code));
      }
      case kWarning:
        VELK_WARN(kTarget, "NTS-KE server sent a warning",
                  velk_runtime::log::raw("body", fmt::format("[{}]", fmt::join(r.body, ", "))));
        break;
      case kAeadAlgorithm: aead = exactly(r, kAeadAesSivCmac256); break;
      case kNewCookie: response.cookies.push_back(r.body); break;
      case kServerNegotiation:
        if (!velk_runtime::valid_utf8(r.body)) {
          return std::unexpected(KeError::protocol("server name is not ASCII"));
        }
        response.server.emplace(r.body.begin(), r.body.end());
        break;
      case kPortNegotiation:
        // The last port record wins even when malformed: an empty or odd-sized body clears a port
        // set earlier.
        if (!r.body.empty() && r.body.size() % 2 == 0) {
          response.port = read_u16(r.body.data());
        } else {
          response.port.reset();
        }
        break;
      default:
        if (r.critical) {
          return std::unexpected(
              KeError::protocol(fmt::format("unknown critical record {}", r.record_type)));
        }
        break;
    }
  }
  // These tests wait until the loop is done because the records may come in any order. The first
  // one to fail picks the error reported.
  if (!ntp) return std::unexpected(KeError::protocol("server did not agree to NTPv4"));
  if (!aead) {
    return std::unexpected(KeError::protocol("server did not agree to AES-SIV-CMAC-256"));
  }
  if (response.cookies.empty()) return std::unexpected(KeError::protocol("server sent no cookies"));
  return response;
}

}  // namespace ke
}  // namespace velk_nts
