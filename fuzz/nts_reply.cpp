// The client's check of NTS replies (with a fixed session and request identifier): every
// datagram gets one of the stated outcomes, a refused reply leaves the cookie jar untouched, and
// an accepted one returns its own header and adds exactly the cookies it carried, up to a jar
// of 8.
//
// Each input is also tried with its first authenticator sealed afresh under the session's
// server key, its ciphertext bytes taken as the plaintext, so the fuzzer reaches the reading of
// the encrypted fields and knows what they hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/packet.hpp"
#include "fuzz/fixtures.hpp"
#include "nts/packet.hpp"

using velk_nts::Bytes;
using velk_nts::ByteView;
using velk_nts::NtsReplyError;
namespace pkt = velk_nts::packet;

namespace {

using Outcome = std::expected<velk_core::NtpHeader, NtsReplyError>;

// The session the reply seeds answer: six cookies held, so a reply can add at most two.
velk_nts::NtsSession session_before() {
  velk_nts::NtsSession s;
  for (std::uint8_t i = 0; i < 6; ++i) s.cookies.push_back(Bytes(velk_nts::kCookieSize, i));
  const velk_nts::NtsKeys keys = velk_fuzz::association_keys();
  s.c2s = keys.c2s;
  s.s2c = keys.s2c;
  return s;
}

struct Checked {
  Outcome outcome;
  std::vector<Bytes> added;
};

Checked check(ByteView reply) {
  velk_nts::NtsSession session = session_before();
  const std::vector<Bytes> before = session.cookies;
  const auto id = velk_fuzz::reply_unique_id();
  Outcome outcome = pkt::check_server_response(session, reply, id);
  VELK_FUZZ_CHECK(session.c2s == session_before().c2s && session.s2c == session_before().s2c);
  VELK_FUZZ_CHECK(session.cookies.size() >= before.size());
  VELK_FUZZ_CHECK(std::equal(before.begin(), before.end(), session.cookies.begin()));
  if (!outcome) {
    VELK_FUZZ_CHECK(!velk_nts::debug_name(outcome.error()).empty());
    VELK_FUZZ_CHECK(session.cookies.size() == before.size());
    if (!velk_core::NtpHeader::parse(reply)) {
      VELK_FUZZ_CHECK(outcome.error() == NtsReplyError::Malformed);
    }
    return {std::move(outcome), {}};
  }
  const auto header = velk_core::NtpHeader::parse(reply);
  VELK_FUZZ_CHECK(header && *header == *outcome);
  VELK_FUZZ_CHECK(!(header->stratum == 0 && header->reference_id == velk_core::ReferenceId{'N', 'T', 'S', 'N'}));
  VELK_FUZZ_CHECK(session.cookies.size() <= pkt::kJarTarget);
  return {std::move(outcome), std::vector<Bytes>(session.cookies.begin() + 6, session.cookies.end())};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView reply(data, size);
  const Checked raw = check(reply);

  if (size <= velk_core::kHeaderSize) return 0;
  const auto fields = velk_core::parse_extension_fields(reply.subspan(velk_core::kHeaderSize));
  if (!fields) {
    VELK_FUZZ_CHECK(!raw.outcome && raw.outcome.error() == NtsReplyError::Malformed);
    return 0;
  }
  const auto auth =
      std::ranges::find(*fields, pkt::kAuthenticator, &velk_core::ExtensionField::field_type);
  if (auth == fields->end()) {
    VELK_FUZZ_CHECK(!raw.outcome);
    return 0;
  }
  const auto parts = pkt::parse_authenticator(auth->body);
  if (!parts || parts->ciphertext.size() > 60000) return 0;

  const ByteView plaintext = parts->ciphertext;
  const std::size_t begin = velk_core::kHeaderSize + auth->offset;
  const std::size_t end = begin + 4 + auth->body.size();
  Bytes resealed(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(begin));
  pkt::append_authenticator(resealed, velk_fuzz::association_keys().s2c, plaintext);
  resealed.insert(resealed.end(), reply.begin() + static_cast<std::ptrdiff_t>(end), reply.end());
  const Checked again = check(resealed);

  // What the sealed fields hold: the cookies the jar takes, in order, up to 8 in all.
  const auto inner = velk_core::parse_extension_fields(plaintext);
  std::vector<Bytes> expected;
  if (inner) {
    for (const velk_core::ExtensionField& f : *inner) {
      if (f.field_type == pkt::kNtsCookie && expected.size() < pkt::kJarTarget - 6) {
        expected.emplace_back(f.body.begin(), f.body.end());
      }
    }
  }
  if (again.outcome) {
    VELK_FUZZ_CHECK(inner.has_value());
    VELK_FUZZ_CHECK(again.added == expected);
  } else if (raw.outcome) {
    // The original verified, so only the sealed fields can refuse the new one.
    VELK_FUZZ_CHECK(again.outcome.error() == NtsReplyError::Malformed && !inner);
  } else if (inner) {
    // Refused before, and not for its sealed fields: for the same reason now.
    VELK_FUZZ_CHECK(again.outcome.error() == raw.outcome.error());
  } else {
    VELK_FUZZ_CHECK(again.outcome.error() == raw.outcome.error() ||
                    again.outcome.error() == NtsReplyError::Malformed);
  }
  return 0;
}
