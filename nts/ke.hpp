#pragma once
// The byte layer of NTS key establishment (RFC 8915 section 4): records, the three messages this
// system sends, the server's judgement of a request and the client's reading of a response, and
// `KeError`, the error of every NTS-KE operation.
//
// Pure and stateless; the only side effect is one WARN event when a server sends a Warning.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "nts/crypto.hpp"
#include "runtime/error.hpp"

namespace velk_nts {

// The error of every NTS-KE operation: records, TLS set-up, the client exchange and the server.
class KeError {
public:
  enum class Kind : std::uint8_t { Io, Tls, Pem, Protocol, ServerError, Timeout };

  // `text` is the I/O error's own display text.
  static KeError io(std::string text) { return KeError(Kind::Io, std::move(text), 0); }
  // `text` is the TLS library's error text.
  static KeError tls(std::string text) { return KeError(Kind::Tls, std::move(text), 0); }
  static KeError pem(std::string text) { return KeError(Kind::Pem, std::move(text), 0); }
  static KeError protocol(std::string text) {
    return KeError(Kind::Protocol, std::move(text), 0);
  }
  static KeError server_error(std::uint16_t code) { return KeError(Kind::ServerError, {}, code); }
  static KeError timeout() { return KeError(Kind::Timeout, {}, 0); }

  Kind kind() const noexcept { return kind_; }
  // The payload text (Io, Tls, Pem, Protocol); empty for the others.
  const std::string& text() const noexcept { return text_; }
  // The code of ServerError.
  std::uint16_t code() const noexcept { return code_; }

  // "I/O error: ...", "TLS error: ...", "certificate/key file: ...", "NTS-KE protocol error:
  // ...", "NTS-KE server returned error code N", "NTS-KE timed out".
  std::string display() const;
  // The variant name and its payload: Io("..."), Protocol("..."), ServerError(1), Timeout.
  std::string debug() const;
  // The underlying error's text for Io and Tls, nothing for the others.
  std::optional<std::string> source() const;

  friend bool operator==(const KeError&, const KeError&) = default;

private:
  KeError(Kind kind, std::string text, std::uint16_t code)
      : kind_(kind), text_(std::move(text)), code_(code) {}
  Kind kind_;
  std::string text_;
  std::uint16_t code_;
};

// The display text, with the Io or Tls error as its cause.
velk_runtime::Error to_error(const KeError& e);

// One decoded record.
struct KeRecord {
  Bytes body;
  std::uint16_t record_type = 0;  // the 15-bit type number, critical bit removed
  bool critical = false;
  friend bool operator==(const KeRecord&, const KeRecord&) = default;
};

// What a client reads out of a server's response.
struct KeResponse {
  std::vector<Bytes> cookies;
  std::optional<std::string> server;
  std::optional<std::uint16_t> port;
};

namespace ke {

// Record types.
inline constexpr std::uint16_t kEndOfMessage = 0;
inline constexpr std::uint16_t kNextProtocol = 1;
inline constexpr std::uint16_t kError = 2;
inline constexpr std::uint16_t kWarning = 3;
inline constexpr std::uint16_t kAeadAlgorithm = 4;
inline constexpr std::uint16_t kNewCookie = 5;
inline constexpr std::uint16_t kServerNegotiation = 6;
inline constexpr std::uint16_t kPortNegotiation = 7;

// Bytes that do not yet form a complete message may not exceed this.
inline constexpr std::size_t kMaxIncomplete = 16384;

Bytes serialize_records(const std::vector<KeRecord>& records);
// The fixed 16-byte request: Next Protocol [0], AEAD [15], End of Message, all critical.
Bytes client_request();
// Next Protocol [0], AEAD [15], Port [port] when given, one New Cookie per cookie, End of
// Message.
Bytes server_response(std::vector<Bytes> cookies, std::optional<std::uint16_t> port);
// Error [code], End of Message.
Bytes error_response(std::uint16_t code);

// The outcome of parsing all bytes received so far.
struct ParseResult {
  enum class State : std::uint8_t { Complete, Incomplete, Failed };
  State state = State::Incomplete;
  std::vector<KeRecord> records;  // Complete: End of Message included, last
  std::optional<KeError> error;   // Failed: a Protocol error

  bool complete() const noexcept { return state == State::Complete; }
  bool incomplete() const noexcept { return state == State::Incomplete; }
  bool failed() const noexcept { return state == State::Failed; }
};

// Parses the whole buffer of a connection from its start; call again after every read.
ParseResult parse_records(ByteView buffer);

// Server side: nothing when the request is acceptable, else the Error code to send (0: an
// unknown critical record; 1: bad request).
std::optional<std::uint16_t> check_client_request(const std::vector<KeRecord>& records);

// Client side: the cookies, server and port of a complete response, or ServerError / Protocol.
std::expected<KeResponse, KeError> parse_server_response(const std::vector<KeRecord>& records);

// The big-endian 16-bit values of a body, or nothing when its length is odd.
std::optional<std::vector<std::uint16_t>> u16_list(ByteView body);

}  // namespace ke
}  // namespace velk_nts

template <>
struct fmt::formatter<velk_nts::KeError> : fmt::formatter<std::string_view> {
  auto format(const velk_nts::KeError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
