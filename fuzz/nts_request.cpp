// The server's opening of NTS requests (with a fixed set of cookie keys): every datagram gets one
// of the stated outcomes; an opened request carries the keys this server sealed and answers with
// a reply its client accepts; a bad cookie gets a NAK that its client recognises.
//
// Mutated bytes almost never carry a valid authenticator, so each input is also tried with its
// first authenticator sealed afresh under the keys of the seed cookies: that reaches the paths
// after verification, and the outcome must not change except where verification decides it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/packet.hpp"
#include "fuzz/fixtures.hpp"
#include "nts/packet.hpp"

using velk_nts::Bytes;
using velk_nts::ByteView;
using velk_nts::NtsRequest;
using velk_nts::NtsRequestError;
namespace pkt = velk_nts::packet;

namespace {

using Outcome = std::expected<NtsRequest, NtsRequestError>;

// An opened request answers with a reply that its client accepts, with as many fresh cookies
// as the request asked for, each opening to the request's keys.
void check_answer(const Outcome& outcome, ByteView request) {
  const auto& keys = velk_fuzz::cookie_keys();
  if (outcome) {
    const NtsRequest& r = *outcome;
    VELK_FUZZ_CHECK(r.keys == velk_fuzz::association_keys());
    VELK_FUZZ_CHECK(r.unique_id.size() >= pkt::kUniqueIdSize);
    VELK_FUZZ_CHECK(r.cookie_count >= 1 && r.cookie_count <= pkt::kJarTarget);

    velk_core::NtpHeader server;
    server.version = 4;
    server.mode = 4;
    server.stratum = 2;
    const Bytes reply = pkt::build_server_response(server, r, keys);
    velk_nts::NtsSession session;
    session.c2s = r.keys.c2s;
    session.s2c = r.keys.s2c;
    const auto checked = pkt::check_server_response(session, reply, r.unique_id);
    VELK_FUZZ_CHECK(checked.has_value() && *checked == server);
    VELK_FUZZ_CHECK(session.cookies.size() == r.cookie_count);
    for (const Bytes& c : session.cookies) {
      const auto opened = velk_nts::open_cookie(keys, c);
      VELK_FUZZ_CHECK(opened && *opened == r.keys);
    }
    return;
  }
  const NtsRequestError& e = outcome.error();
  VELK_FUZZ_CHECK(!velk_nts::debug_name(e.kind).empty());
  if (e.kind != NtsRequestError::BadCookie) {
    VELK_FUZZ_CHECK(e.unique_id.empty());
    return;
  }
  VELK_FUZZ_CHECK(e.unique_id.size() >= pkt::kUniqueIdSize);
  // The server answers with a NAK only when the header parses (the request's header is its
  // caller's to judge).
  const auto header = velk_core::NtpHeader::parse(request);
  if (!header) return;
  const Bytes nak = pkt::build_nts_nak(*header, e.unique_id);
  velk_nts::NtsSession session;
  const auto checked = pkt::check_server_response(session, nak, e.unique_id);
  VELK_FUZZ_CHECK(!checked && checked.error() == velk_nts::NtsReplyError::Nak);
  VELK_FUZZ_CHECK(session.cookies.empty());
}

bool same(const Outcome& a, const Outcome& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return a->unique_id == b->unique_id && a->keys == b->keys && a->cookie_count == b->cookie_count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView request(data, size);
  const auto& keys = velk_fuzz::cookie_keys();
  const Outcome outcome = pkt::open_client_request(request, keys);
  check_answer(outcome, request);
  VELK_FUZZ_CHECK(same(outcome, pkt::open_client_request(request, keys)));

  // The same request with its first authenticator sealed afresh (its ciphertext bytes taken as
  // the plaintext) under the client key of the seed cookies.
  if (size <= velk_core::kHeaderSize) return 0;
  const auto fields = velk_core::parse_extension_fields(request.subspan(velk_core::kHeaderSize));
  if (!fields) return 0;
  const auto auth = std::ranges::find(*fields, pkt::kAuthenticator, &velk_core::ExtensionField::field_type);
  if (auth == fields->end()) return 0;
  const auto parts = pkt::parse_authenticator(auth->body);
  if (!parts || parts->ciphertext.size() > 60000) return 0;
  const std::size_t begin = velk_core::kHeaderSize + auth->offset;
  const std::size_t end = begin + 4 + auth->body.size();
  Bytes resealed(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(begin));
  pkt::append_authenticator(resealed, velk_fuzz::association_keys().c2s, parts->ciphertext);
  resealed.insert(resealed.end(), request.begin() + static_cast<std::ptrdiff_t>(end), request.end());

  const Outcome again = pkt::open_client_request(resealed, keys);
  check_answer(again, resealed);
  // Only verification may differ: what failed it now passes, and nothing else changes.
  if (!outcome && outcome.error().kind == NtsRequestError::AuthFailed) {
    VELK_FUZZ_CHECK(again.has_value());
  } else if (outcome) {
    VELK_FUZZ_CHECK(again && again->unique_id == outcome->unique_id &&
                    again->cookie_count == outcome->cookie_count);
  } else {
    VELK_FUZZ_CHECK(same(outcome, again));
  }
  VELK_FUZZ_CHECK(again || again.error().kind != NtsRequestError::AuthFailed);
  return 0;
}
