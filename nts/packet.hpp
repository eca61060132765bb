#pragma once
// NTS extension fields in NTP packets (RFC 8915 section 5): the client builds an authenticated
// request from its session and checks the server's reply; the server opens a request with its
// cookie keys and answers with fresh cookies, or with a negative acknowledgement (NAK) when the
// cookie cannot be opened.
//
// The associated data of every authenticator is the packet from its first byte up to the first
// byte of the authenticator field. Fields are parsed as views of the packet; nothing here logs.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/packet.hpp"
#include "nts/cookie.hpp"
#include "nts/crypto.hpp"

namespace velk_nts {

// Why a client refused a reply.
enum class NtsReplyError : std::uint8_t {
  Malformed,        // header or a field run does not parse, or the authenticator is inconsistent
  NotOurs,          // no Unique Identifier carries our identifier
  Unauthenticated,  // no authenticator after our identifier, or it does not verify
  Nak,              // an NTS negative acknowledgement
};
// "Malformed", "NotOurs", "Unauthenticated", "Nak".
std::string_view debug_name(NtsReplyError e) noexcept;

// A verified request.
struct NtsRequest {
  Bytes unique_id;               // the whole body of the client's Unique Identifier field
  NtsKeys keys;                  // from the cookie
  std::size_t cookie_count = 1;  // 1 to 8: cookies to return
};

// Why a request is not a verified NTS request.
struct NtsRequestError {
  enum Kind : std::uint8_t {
    NotNts,      // treat as plain NTP
    Malformed,   // drop
    BadCookie,   // answer with a NAK echoing `unique_id`
    AuthFailed,  // drop
  };
  Kind kind = NotNts;
  Bytes unique_id;  // BadCookie only

  friend bool operator==(const NtsRequestError&, const NtsRequestError&) = default;
};
// "NotNts", "Malformed", "BadCookie", "AuthFailed".
std::string_view debug_name(NtsRequestError::Kind k) noexcept;

namespace packet {

inline constexpr std::uint16_t kUniqueIdentifier = 0x0104;
inline constexpr std::uint16_t kNtsCookie = 0x0204;
inline constexpr std::uint16_t kCookiePlaceholder = 0x0304;
inline constexpr std::uint16_t kAuthenticator = 0x0404;
inline constexpr std::size_t kUniqueIdSize = 32;
// A jar is refilled from replies up to this many cookies.
inline constexpr std::size_t kJarTarget = 8;

using UniqueId = std::array<std::uint8_t, kUniqueIdSize>;

struct ClientRequest {
  Bytes packet;
  UniqueId unique_id{};
};

// Takes the last cookie out of the jar and builds the request: header, Unique Identifier (32
// random bytes), the cookie, 8 - b placeholders for a jar of b <= 8 cookies, and an
// authenticator over an empty plaintext under c2s. Nothing when the jar is empty.
std::optional<ClientRequest> build_client_request(NtsSession& session,
                                                  const velk_core::NtpHeader& header);

// Checks a reply to the request with `unique_id`; on success the reply's new cookies are in
// the jar (only while it holds fewer than 8) and its header is returned for the NTP checks.
std::expected<velk_core::NtpHeader, NtsReplyError> check_server_response(NtsSession& session,
                                                                         ByteView reply,
                                                                         ByteView unique_id);

// Opens and verifies a request with the server's cookie keys.
std::expected<NtsRequest, NtsRequestError> open_client_request(ByteView request,
                                                               const CookieKeysLock& keys);

// The authenticated reply: header, the echoed identifier, and `cookie_count` fresh cookies
// sealed under s2c.
Bytes build_server_response(const velk_core::NtpHeader& header, const NtsRequest& request,
                            const CookieKeysLock& keys);

// The NAK for a request whose cookie could not be opened: stratum 0, "NTSN", and only the
// client's Unique Identifier (no authenticator).
Bytes build_nts_nak(const velk_core::NtpHeader& request, ByteView unique_id);

// Appends the authenticator field: a fresh 16-byte nonce and the AEAD of `plaintext` with the
// packet so far as associated data.
void append_authenticator(Bytes& packet, const Key& key, ByteView plaintext);

struct Authenticator {
  ByteView nonce;
  ByteView ciphertext;
};
// Splits an authenticator body; nothing when its lengths do not fit the body.
std::optional<Authenticator> parse_authenticator(ByteView body);

// Placeholders that begin before the authenticator and are at least a cookie long.
std::size_t count_placeholders(std::span<const velk_core::ExtensionField> fields,
                               const velk_core::ExtensionField& authenticator);

}  // namespace packet
}  // namespace velk_nts
