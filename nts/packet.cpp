/*
 * Builds and checks NTP packets carrying NTS extension fields, for both ends of an exchange. The
 * client spends one cookie from its `NtsSession` per request and keeps the returned identifier,
 * which it must pass back to have the reply matched. The server recovers both keys from the cookie
 * itself, so it holds no per-client state here, and it seals new cookies into the reply. Both
 * directions share the authenticator code, which covers the bytes in front of it; fields that need
 * protection must therefore be appended first.
 */
#include "nts/packet.hpp"

#include <algorithm>
#include <stdexcept>

namespace velk_nts {

using velk_core::ExtensionField;
using velk_core::kHeaderSize;
using velk_core::NtpHeader;

std::string_view debug_name(NtsReplyError e) noexcept {
  switch (e) {
    case NtsReplyError::Malformed: return "Malformed";
    case NtsReplyError::NotOurs: return "NotOurs";
    case NtsReplyError::Unauthenticated: return "Unauthenticated";
    case NtsReplyError::Nak: return "Nak";
  }
  // Reached when the value matches no enumerator, for example after a cast from an integer.
  return "Malformed";
}

std::string_view debug_name(NtsRequestError::Kind k) noexcept {
  switch (k) {
    case NtsRequestError::NotNts: return "NotNts";
    case NtsRequestError::Malformed: return "Malformed";
    case NtsRequestError::BadCookie: return "BadCookie";
    case NtsRequestError::AuthFailed: return "AuthFailed";
  }
  return "NotNts";
}

namespace packet {

namespace {

// The largest UDP payload over IPv4, and the authenticator of an empty plaintext.
constexpr std::size_t kMaxDatagram = 65507;
// Field type and length (4), nonce and ciphertext lengths (4), then the nonce and a bare tag.
constexpr std::size_t kAuthenticatorFieldSize = 4 + 4 + crypto::kNonceSize + crypto::kTagSize;

// Big-endian, with no bounds check: the caller must have made sure that `at + 1` lies inside `b`.
// Bytes 01 04 give 0x0104.
std::uint16_t read_u16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

Bytes header_bytes(const NtpHeader& h) {
  const auto wire = h.serialize();
  return Bytes(wire.begin(), wire.end());
}

// With duplicates the earliest field wins. The result points into `fields`, so it is valid only as
// long as that vector is unchanged.
const ExtensionField* first_of(const std::vector<ExtensionField>& fields, std::uint16_t type) {
  for (const ExtensionField& f : fields) {
    if (f.field_type == type) return &f;
  }
  return nullptr;
}

}  // namespace

// ---- shared ---------------------------------------------------------------------------------

void append_authenticator(Bytes& packet, const Key& key, ByteView plaintext) {
  std::array<std::uint8_t, crypto::kNonceSize> nonce{};
  crypto::fill_random(nonce);
  // Framed in place: the field is laid out at the end of the packet, then sealed straight into
  // it with everything before the field as associated data.
  const std::size_t sealed = crypto::kTagSize + plaintext.size();
  // Two 16-bit lengths, the nonce and the sealed text, before padding.
  const std::size_t body = 4 + nonce.size() + sealed;
  if (body > velk_core::kMaxExtensionBody) {
    throw std::length_error("NTP extension field body too long");
  }
  // Rounded up to whole 32-bit words plus the 4-byte field header: a body of 37 bytes gives 4 + 40
  // = 44. Very short fields are raised to the minimum length.
  const std::size_t field =
      std::max<std::size_t>(velk_core::kMinExtensionFieldLength, 4 + (body + 3) / 4 * 4);
  const std::size_t at = packet.size();
  // Growing may move the buffer, so `p` is taken afterwards and `plaintext` must not be a view
  // into `packet`. The zero fill also supplies the padding.
  packet.resize(at + field, 0);
  std::uint8_t* p = packet.data() + at;
  const auto put16 = [](std::uint8_t* to, std::size_t v) {
    to[0] = static_cast<std::uint8_t>(v >> 8);
    to[1] = static_cast<std::uint8_t>(v);
  };
  put16(p, kAuthenticator);
  // The outer length counts header and padding, while the inner ciphertext length is exact; that
  // is how the reader knows where the padding starts.
  put16(p + 2, field);
  put16(p + 4, nonce.size());
  put16(p + 6, sealed);
  std::copy(nonce.begin(), nonce.end(), p + 8);
  crypto::aead_seal_into(key, nonce, ByteView(packet.data(), at), plaintext,
                         std::span(p + 8 + nonce.size(), sealed));
}

std::optional<Authenticator> parse_authenticator(ByteView body) {
  if (body.size() < 4) return std::nullopt;
  const std::size_t n = read_u16(body, 0);
  if (body.size() < n + 4) return std::nullopt;
  // The nonce is padded to a word boundary: with n = 13 the ciphertext starts at 4 + 16 = 20.
  // Bytes left after the ciphertext are accepted as padding.
  const std::size_t padded = (n + 3) / 4 * 4;
  const std::size_t c = read_u16(body, 2);
  if (body.size() < padded + c + 4) return std::nullopt;
  return Authenticator{body.subspan(4, n), body.subspan(4 + padded, c)};
}

std::size_t count_placeholders(std::span<const ExtensionField> fields,
                               const ExtensionField& authenticator) {
  // A placeholder behind the authenticator is not covered by it, so it earns no cookie.
  return static_cast<std::size_t>(std::ranges::count_if(fields, [&](const ExtensionField& f) {
    return f.field_type == kCookiePlaceholder && f.offset < authenticator.offset &&
           f.body.size() >= kCookieSize;
  }));
}

// ---- client ---------------------------------------------------------------------------------

std::optional<ClientRequest> build_client_request(NtsSession& session, const NtpHeader& header) {
  // A key-exchange server may hand out cookies too long for an extension field; such a cookie
  // can never be sent, so it leaves the jar instead of failing every request.
  std::erase_if(session.cookies,
                [](const Bytes& c) { return c.size() > velk_core::kMaxExtensionBody; });
  // Tested after the erase, since a jar holding nothing but oversized cookies is empty by now.
  if (session.cookies.empty()) return std::nullopt;
  // Counted before the cookie is taken. With 5 held, 3 placeholders follow; the reply can then
  // bring 3 + 1 cookies, lifting the remaining 4 back to 8.
  const std::size_t held = session.cookies.size();
  // The cookie leaves the jar whether or not a reply ever arrives, so no two requests reuse it and
  // observers cannot link them by it.
  const Bytes cookie = std::move(session.cookies.back());
  session.cookies.pop_back();

  ClientRequest out;
  crypto::fill_random(out.unique_id);
  out.packet = header_bytes(header);
  velk_core::push_extension_field(out.packet, kUniqueIdentifier, out.unique_id);
  velk_core::push_extension_field(out.packet, kNtsCookie, cookie);
  if (held <= kJarTarget) {
    // Placeholders stop short of the largest UDP payload, so a request of very long cookies
    // still fits one datagram (it then asks for fewer cookies).
    const std::size_t field = std::max<std::size_t>(velk_core::kMinExtensionFieldLength,
                                                    4 + (cookie.size() + 3) / 4 * 4);
    const Bytes zeros(cookie.size(), 0);
    for (std::size_t i = held; i < kJarTarget; ++i) {
      // The authenticator's size is reserved here because it is appended after the loop.
      if (out.packet.size() + field + kAuthenticatorFieldSize > kMaxDatagram) break;
      velk_core::push_extension_field(out.packet, kCookiePlaceholder, zeros);
    }
  }
  append_authenticator(out.packet, session.c2s, {});
  return out;
}

std::expected<NtpHeader, NtsReplyError> check_server_response(NtsSession& session, ByteView reply,
                                                              ByteView unique_id) {
  auto header = NtpHeader::parse(reply);
  if (!header) return std::unexpected(NtsReplyError::Malformed);
  const auto fields = velk_core::parse_extension_fields(reply.subspan(kHeaderSize));
  if (!fields) return std::unexpected(NtsReplyError::Malformed);

  const ExtensionField* ours = nullptr;
  // A shorter `unique_id` matches nothing and ends as NotOurs; the check also keeps the 32-byte
  // comparison within bounds.
  if (unique_id.size() >= kUniqueIdSize) {
    for (const ExtensionField& f : *fields) {
      if (f.field_type == kUniqueIdentifier && f.body.size() >= kUniqueIdSize &&
          std::equal(unique_id.begin(), unique_id.begin() + kUniqueIdSize, f.body.begin())) {
        ours = &f;
        break;
      }
    }
  }
  if (ours == nullptr) return std::unexpected(NtsReplyError::NotOurs);

  static constexpr velk_core::ReferenceId kNtsn = {'N', 'T', 'S', 'N'};
  // Tested before the authenticator is looked for, because a NAK has none and would otherwise be
  // reported as Unauthenticated. The identifier match above is all that ties it to the request.
  if (header->stratum == 0 && header->reference_id == kNtsn) {
    return std::unexpected(NtsReplyError::Nak);
  }

  const ExtensionField* auth = first_of(*fields, kAuthenticator);
  // An identifier placed behind the authenticator would not be covered by it.
  if (auth == nullptr || auth->offset < ours->offset) {
    return std::unexpected(NtsReplyError::Unauthenticated);
  }
  const auto parts = parse_authenticator(auth->body);
  if (!parts) return std::unexpected(NtsReplyError::Malformed);
  // Field offsets count from the end of the header, so adding `kHeaderSize` yields exactly the
  // prefix that `append_authenticator` sealed.
  const auto plaintext = crypto::aead_open(session.s2c, parts->nonce,
                                           reply.first(kHeaderSize + auth->offset),
                                           parts->ciphertext);
  if (!plaintext) return std::unexpected(NtsReplyError::Unauthenticated);
  const auto inner = velk_core::parse_extension_fields(*plaintext);
  if (!inner) return std::unexpected(NtsReplyError::Malformed);

  // Every check passed: only now does the jar change.
  for (const ExtensionField& f : *inner) {
    // Cookies are taken from the decrypted fields alone. With 6 held and 3 delivered, two are
    // stored and the third is dropped.
    if (f.field_type == kNtsCookie && session.cookies.size() < kJarTarget) {
      session.cookies.emplace_back(f.body.begin(), f.body.end());
    }
  }
  return *header;
}

// ---- server ---------------------------------------------------------------------------------

std::expected<NtsRequest, NtsRequestError> open_client_request(ByteView request,
                                                               const CookieKeysLock& keys) {
  auto fail = [](NtsRequestError::Kind k, Bytes id = {}) {
    return std::unexpected(NtsRequestError{k, std::move(id)});
  };
  if (request.size() <= kHeaderSize) return fail(NtsRequestError::NotNts);
  const auto fields = velk_core::parse_extension_fields(request.subspan(kHeaderSize));
  if (!fields) return fail(NtsRequestError::NotNts);

  const ExtensionField* auth = first_of(*fields, kAuthenticator);
  const ExtensionField* cookie = first_of(*fields, kNtsCookie);
  // Decided before the other fields are judged: without a cookie the packet counts as plain NTP,
  // while with one a missing identifier or authenticator makes it Malformed.
  if (cookie == nullptr) return fail(NtsRequestError::NotNts);
  const ExtensionField* id = nullptr;
  for (const ExtensionField& f : *fields) {
    if (f.field_type == kUniqueIdentifier && f.body.size() >= kUniqueIdSize) {
      id = &f;
      break;
    }
  }
  if (id == nullptr) return fail(NtsRequestError::Malformed);
  // Both fields must lie in the authenticated prefix.
  if (auth == nullptr || id->offset >= auth->offset || cookie->offset >= auth->offset) {
    return fail(NtsRequestError::Malformed);
  }

  // The cookie has to be opened first, as it holds the c2s key that verifies the rest.
  const auto cookie_keys = open_cookie(keys, cookie->body);
  if (!cookie_keys) {
    // The identifier is copied out for the NAK to echo; nothing in the request has been verified
    // at this point.
    return fail(NtsRequestError::BadCookie, Bytes(id->body.begin(), id->body.end()));
  }
  const auto parts = parse_authenticator(auth->body);
  if (!parts) return fail(NtsRequestError::Malformed);
  // The decrypted content is discarded; what counts is that verification succeeds.
  if (!crypto::aead_open(cookie_keys->c2s, parts->nonce,
                         request.first(kHeaderSize + auth->offset), parts->ciphertext)) {
    return fail(NtsRequestError::AuthFailed);
  }
  const std::size_t placeholders = count_placeholders(*fields, *auth);
  // One cookie replaces the one spent, plus one per placeholder up to 7: 0 gives 1, 3 gives 4, 12
  // gives 8.
  return NtsRequest{Bytes(id->body.begin(), id->body.end()), *cookie_keys,
                    std::min<std::size_t>(placeholders, 7) + 1};
}

Bytes build_server_response(const NtpHeader& header, const NtsRequest& request,
                            const CookieKeysLock& keys) {
  constexpr std::size_t kCookieField = 4 + kCookieSize;
  // Capped again whatever the caller put in `cookie_count`, because the plaintext array below has
  // room for exactly `kJarTarget` fields.
  const std::size_t cookies = std::min<std::size_t>(request.cookie_count, kJarTarget);
  Bytes packet;
  packet.reserve(kHeaderSize + 4 + (request.unique_id.size() + 3) / 4 * 4 + 12 +
                 kAuthenticatorFieldSize + cookies * kCookieField);
  const auto wire = header.serialize();
  packet.assign(wire.begin(), wire.end());
  velk_core::push_extension_field(packet, kUniqueIdentifier, request.unique_id);
  // The fresh cookies, each as a complete field, sealed into the authenticator below.
  std::array<std::uint8_t, kJarTarget * kCookieField> plaintext{};
  for (std::size_t i = 0; i < cookies; ++i) {
    std::uint8_t* p = plaintext.data() + i * kCookieField;
    p[0] = static_cast<std::uint8_t>(kNtsCookie >> 8);
    p[1] = static_cast<std::uint8_t>(kNtsCookie);
    p[2] = static_cast<std::uint8_t>(kCookieField >> 8);
    p[3] = static_cast<std::uint8_t>(kCookieField);
    // Every new cookie wraps the same key pair the client already uses, so the session continues
    // under unchanged keys.
    const Cookie c = seal_cookie(keys, request.keys.c2s, request.keys.s2c);
    std::copy(c.begin(), c.end(), p + 4);
  }
  // Passes just the filled part of the array; unused slots would otherwise reach the client as
  // zero bytes to parse.
  append_authenticator(packet, request.keys.s2c, ByteView(plaintext.data(), cookies * kCookieField));
  return packet;
}

// Without an opened cookie there is no key to seal with, so the echoed identifier is what lets
// `check_server_response` accept this as Nak.
Bytes build_nts_nak(const NtpHeader& request, ByteView unique_id) {
  Bytes packet = header_bytes(NtpHeader::kiss(request, {'N', 'T', 'S', 'N'}));
  velk_core::push_extension_field(packet, kUniqueIdentifier, unique_id);
  return packet;
}

}  // namespace packet
}  // namespace velk_nts
