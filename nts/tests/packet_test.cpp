/*
 * Exercises NTS-protected NTP packets from both ends. A World holds the server's cookie keys and
 * one session's key pair; round_trip drives a whole exchange with it, from build_client_request
 * through open_client_request and build_server_response to check_server_response. The refusal
 * tests put packets together by hand with craft, so that one property at a time is wrong, and
 * compare the kind of error. The session's cookie jar is the state that links the steps: building
 * a request takes a cookie out, and an accepted reply puts fresh ones in.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "nts/packet.hpp"

namespace velk_nts {
namespace {

using velk_core::NtpHeader;
using namespace packet;

using Fields = std::vector<std::pair<std::uint16_t, Bytes>>;

// cookie() seals both session keys under the World's own store, so a cookie has to be opened with
// the store of the same World. session() gives the client's view: the same two keys and a jar with
// the requested number of cookies.
struct World {
  SharedCookieKeys store = CookieKeys::generate_shared();
  NtsKeys keys;
  World() {
    crypto::fill_random(keys.c2s);
    crypto::fill_random(keys.s2c);
  }
  Bytes cookie() const {
    const Cookie c = seal_cookie(*store, keys.c2s, keys.s2c);
    return Bytes(c.begin(), c.end());
  }
  NtsSession session(std::size_t cookies) const {
    NtsSession s;
    s.c2s = keys.c2s;
    s.s2c = keys.s2c;
    for (std::size_t i = 0; i < cookies; ++i) s.cookies.push_back(cookie());
    return s;
  }
};

NtpHeader request_header() { return NtpHeader::client_request(0x1122334455667788ULL); }

// The origin repeats the request's transmit value, which is what round_trip compares once the
// reply is accepted. The other values are fixed and arbitrary.
NtpHeader reply_header(const NtpHeader& request) {
  NtpHeader h;
  h.leap = 0;
  h.version = 4;
  h.mode = 4;
  h.stratum = 2;
  h.reference_id = {'G', 'P', 'S', ' '};
  h.origin = request.transmit;
  h.receive = 0x99;
  h.transmit = 0x9A;
  return h;
}

// Field order is the point here: fields in `before` are covered by the authenticator, those in
// `after` follow it and are not. A null key leaves the authenticator out, and tests then pass a
// handmade one through `after`.
Bytes craft(const NtpHeader& h, const Fields& before, const Key* key, const Fields& after = {}) {
  const auto wire = h.serialize();
  Bytes p(wire.begin(), wire.end());
  for (const auto& [t, b] : before) velk_core::push_extension_field(p, t, b);
  if (key != nullptr) append_authenticator(p, *key, {});
  for (const auto& [t, b] : after) velk_core::push_extension_field(p, t, b);
  return p;
}

// Extension fields start after the 48 byte header. The packet must have a field run that parses,
// because the result is used without a check.
std::size_t placeholders_in(const Bytes& packet) {
  auto fields = velk_core::parse_extension_fields(ByteView(packet).subspan(48));
  return static_cast<std::size_t>(std::ranges::count_if(
      *fields, [](const auto& f) { return f.field_type == kCookiePlaceholder; }));
}

// One full round: the client's request, the server's verification and reply, the client's check.
std::size_t round_trip(const World& w, NtsSession& s, std::size_t* request_size = nullptr,
                       std::size_t* reply_size = nullptr) {
  // The session changes twice below: building the request spends a cookie, and checking the reply
  // refills the jar. The return value is how many cookies the server was asked for, the one for
  // the spent cookie included.
  const NtpHeader h = request_header();
  auto req = build_client_request(s, h);
  EXPECT_TRUE(req.has_value());
  if (request_size) *request_size = req->packet.size();
  auto opened = open_client_request(req->packet, *w.store);
  EXPECT_TRUE(opened.has_value());
  EXPECT_EQ(opened->keys, w.keys);
  EXPECT_EQ(opened->unique_id, Bytes(req->unique_id.begin(), req->unique_id.end()));
  const Bytes reply = build_server_response(reply_header(h), *opened, *w.store);
  if (reply_size) *reply_size = reply.size();
  auto checked = check_server_response(s, reply, req->unique_id);
  EXPECT_TRUE(checked.has_value());
  if (checked) {
    EXPECT_EQ(checked->origin, h.transmit);
  }
  return opened->cookie_count;
}

TEST(NtsPacket, JarOfOneAsksForEightAndIsRefilled) {
  World w;
  NtsSession s = w.session(1);
  std::size_t request_size = 0, reply_size = 0;
  EXPECT_EQ(round_trip(w, s, &request_size, &reply_size), 8u);
  // Header 48, identifier 4 + 32, cookie 4 + 104, seven placeholders of 108 and an authenticator
  // of 4 + 4 + 16 + 16: 48 + 36 + 108 + 756 + 40 = 988.
  EXPECT_EQ(request_size, 988u);
  // The same size by another route: 48 + 36, then an authenticator of 4 + 4 + 16 whose ciphertext
  // holds eight cookie fields and a 16 byte tag, 864 + 16. Placeholders reserve that room, so the
  // reply does not outgrow the request.
  EXPECT_EQ(reply_size, 988u);
  EXPECT_EQ(s.cookies.size(), 8u);
  // The fresh cookies open to the session's keys.
  for (const Bytes& c : s.cookies) EXPECT_EQ(open_cookie(*w.store, c), w.keys);
}

TEST(NtsPacket, FullJarAsksForOneAndStaysFull) {
  World w;
  NtsSession s = w.session(8);
  // Building spends a cookie, so the placeholders are counted on a copy and the real session
  // enters the round with all eight.
  NtsSession probe = s;
  auto req = build_client_request(probe, request_header());
  EXPECT_EQ(placeholders_in(req->packet), 0u);
  std::size_t reply_size = 0;
  EXPECT_EQ(round_trip(w, s, nullptr, &reply_size), 1u);
  // One cookie field makes the ciphertext 108 + 16 bytes: 48 + 36 + 24 + 124 = 232.
  EXPECT_EQ(reply_size, 232u);
  EXPECT_EQ(s.cookies.size(), 8u);
}

TEST(NtsPacket, OverfullJarShrinksToEight) {
  World w;
  NtsSession s = w.session(10);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 3; ++i) {
    round_trip(w, s);
    sizes.push_back(s.cookies.size());
  }
  // A round spends one cookie, and the fresh one is kept only while fewer than eight remain: 10
  // becomes 9, then 8, and the third round goes 8, 7, 8.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{9, 8, 8}));
}

TEST(NtsPacket, CookiesAreUsedLastInFirstOut) {
  World w;
  NtsSession s = w.session(3);
  const Bytes last = s.cookies.back();
  auto req = build_client_request(s, request_header());
  auto fields = velk_core::parse_extension_fields(ByteView(req->packet).subspan(48));
  const auto cookie = std::ranges::find_if(*fields, [](const auto& f) { return f.field_type == kNtsCookie; });
  EXPECT_TRUE(std::ranges::equal(cookie->body, last));
  EXPECT_EQ(s.cookies.size(), 2u);
  // Two cookies remain and the spent one earns a replacement without a placeholder, so five
  // placeholders bring the jar back to eight.
  EXPECT_EQ(placeholders_in(req->packet), 5u);
}

TEST(NtsPacket, EmptyJarBuildsNothing) {
  NtsSession s;
  EXPECT_FALSE(build_client_request(s, request_header()).has_value());
}

TEST(NtsPacket, CookiesTooLongToSendNeverBreakARequest) {
  World w;
  NtsSession s = w.session(1);
  // With its 4 byte header this field would be 65536 bytes long, one more than a 16-bit length can
  // state. It sits at the front, so the normal cookie at the back is taken first.
  s.cookies.insert(s.cookies.begin(), Bytes(65532, 1));  // cannot be framed at all
  auto req = build_client_request(s, request_header());
  ASSERT_TRUE(req.has_value());
  EXPECT_TRUE(s.cookies.empty());  // the normal cookie was sent, the unframable one dropped
  NtsSession only_long;
  // 65529 + 4 would still fit 16 bits, but padding to a multiple of four takes the field to 65536.
  // With no other cookie in the jar there is nothing to send.
  only_long.cookies.push_back(Bytes(65529, 1));
  EXPECT_FALSE(build_client_request(only_long, request_header()).has_value());

  NtsSession big;
  // 65507 is the largest UDP payload over IPv4. A cookie field here takes 20004 bytes: 48 + 36 +
  // 40 plus three of them is 60136, and a fourth would pass the limit, so two placeholders go out
  // instead of seven.
  big.cookies.push_back(Bytes(20000, 1));
  auto r = build_client_request(big, request_header());
  ASSERT_TRUE(r.has_value());
  EXPECT_LE(r->packet.size(), 65507u);
  EXPECT_EQ(placeholders_in(r->packet), 2u);
  EXPECT_TRUE(velk_core::parse_extension_fields(ByteView(r->packet).subspan(48)).has_value());
}

TEST(NtsPacket, ClientRefusals) {
  World w;
  NtsSession s = w.session(1);
  const NtpHeader h = request_header();
  auto req = build_client_request(s, h);
  auto opened = open_client_request(req->packet, *w.store);
  ASSERT_TRUE(opened.has_value());
  const Bytes good = build_server_response(reply_header(h), *opened, *w.store);
  const Bytes id(req->unique_id.begin(), req->unique_id.end());
  Bytes other_id = id;
  other_id[0] ^= 1;

  auto flip = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  // The authenticator follows the header (48) and the identifier (36): type, length, N, C,
  // then the nonce at 92 and the ciphertext at 108.
  Bytes short_auth = craft(reply_header(h), {{kUniqueIdentifier, id}}, nullptr,
                           {{kAuthenticator, Bytes{0x00, 0x10, 0x00, 0x40, 1, 2, 3, 4}}});
  // N = 12 and C = 16 match the bytes present, so this field splits correctly and is refused only
  // when it is opened: Unauthenticated. short_auth announces 16 + 64 bytes but holds 4, and is
  // Malformed.
  Bytes nonce12 = craft(reply_header(h), {{kUniqueIdentifier, id}}, nullptr,
                        {{kAuthenticator, [] {
                            Bytes b{0x00, 0x0C, 0x00, 0x10};
                            b.resize(4 + 12 + 16, 7);
                            return b;
                          }()}});
  struct Case {
    const char* name;
    Bytes reply;
    NtsReplyError error;
  };
  // The identifier is compared before anything is decrypted, and a mismatch gives NotOurs even for
  // a NAK or a correctly sealed reply. An identifier placed behind the authenticator is recognised
  // but not covered by it, hence Unauthenticated.
  const Case cases[] = {
      {"too short", Bytes(good.begin(), good.begin() + 40), NtsReplyError::Malformed},
      {"broken field run", Bytes(good.begin(), good.end() - 4), NtsReplyError::Malformed},
      {"no fields", Bytes(good.begin(), good.begin() + 48), NtsReplyError::NotOurs},
      {"another identifier", craft(reply_header(h), {{kUniqueIdentifier, other_id}}, &w.keys.s2c),
       NtsReplyError::NotOurs},
      {"nak with our identifier", build_nts_nak(h, id), NtsReplyError::Nak},
      {"nak with another identifier", build_nts_nak(h, other_id), NtsReplyError::NotOurs},
      {"identifier after the authenticator",
       craft(reply_header(h), {}, &w.keys.s2c, {{kUniqueIdentifier, id}}),
       NtsReplyError::Unauthenticated},
      {"no authenticator", craft(reply_header(h), {{kUniqueIdentifier, id}}, nullptr),
       NtsReplyError::Unauthenticated},
      {"flipped timestamp", flip(41), NtsReplyError::Unauthenticated},
      {"flipped nonce", flip(95), NtsReplyError::Unauthenticated},
      {"flipped ciphertext", flip(good.size() - 10), NtsReplyError::Unauthenticated},
      {"sealed with c2s", craft(reply_header(h), {{kUniqueIdentifier, id}}, &w.keys.c2s),
       NtsReplyError::Unauthenticated},
      {"nonce of 12 bytes", nonce12, NtsReplyError::Unauthenticated},
      {"authenticator shorter than its lengths", short_auth, NtsReplyError::Malformed},
  };
  for (const Case& c : cases) {
    // The only cookie went into the request, so the copy starts with an empty jar and a size of 0
    // afterwards proves that nothing was added.
    NtsSession copy = s;
    auto r = check_server_response(copy, c.reply, id);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(debug_name(r.error()), debug_name(c.error)) << c.name;
    EXPECT_EQ(copy.cookies.size(), 0u) << c.name;  // a refused reply adds nothing
  }
  // The good reply itself still passes.
  EXPECT_TRUE(check_server_response(s, good, id).has_value());
  // The failed attempts worked on copies, so the session itself still accepts the good reply and
  // takes its eight cookies.
  EXPECT_EQ(s.cookies.size(), 8u);
}

TEST(NtsPacket, ServerCountsPlaceholders) {
  World w;
  const Bytes id(32, 0x42);
  const Bytes cookie = w.cookie();
  auto with = [&](std::size_t n, std::size_t size) {
    Fields f = {{kUniqueIdentifier, id}, {kNtsCookie, cookie}};
    for (std::size_t i = 0; i < n; ++i) f.push_back({kCookiePlaceholder, Bytes(size, 0)});
    return f;
  };
  struct Case {
    const char* name;
    Bytes request;
    std::size_t cookies;
  };
  // The count is one plus the usable placeholders, capped at eight: ten of them still give 8. A
  // placeholder must be at least as long as the 104 byte cookie, so 108 counts and 100 does not,
  // and one behind the authenticator is ignored because it is not covered.
  const Case cases[] = {
      {"none", craft(request_header(), with(0, 104), &w.keys.c2s), 1},
      {"seven of 104", craft(request_header(), with(7, 104), &w.keys.c2s), 8},
      {"ten of 104", craft(request_header(), with(10, 104), &w.keys.c2s), 8},
      {"three of 108", craft(request_header(), with(3, 108), &w.keys.c2s), 4},
      {"seven of 100", craft(request_header(), with(7, 100), &w.keys.c2s), 1},
      {"after the authenticator",
       craft(request_header(), with(0, 104), &w.keys.c2s, {{kCookiePlaceholder, Bytes(104, 0)}}),
       1},
  };
  for (const Case& c : cases) {
    auto r = open_client_request(c.request, *w.store);
    ASSERT_TRUE(r.has_value()) << c.name << " " << debug_name(r.error().kind);
    EXPECT_EQ(r->cookie_count, c.cookies) << c.name;
  }
}

TEST(NtsPacket, ServerRefusals) {
  World w;
  const Bytes id(32, 0x42);
  const Bytes cookie = w.cookie();
  Bytes bad_cookie = cookie;
  bad_cookie[50] ^= 1;
  const NtpHeader h = request_header();
  Bytes nonce12 = craft(h, {{kUniqueIdentifier, id}, {kNtsCookie, cookie}}, nullptr,
                        {{kAuthenticator, [] {
                            Bytes b{0x00, 0x0C, 0x00, 0x10};
                            b.resize(4 + 12 + 16, 7);
                            return b;
                          }()}});
  Bytes short_auth = craft(h, {{kUniqueIdentifier, id}, {kNtsCookie, cookie}}, nullptr,
                           {{kAuthenticator, Bytes{0x00, 0x10, 0x00, 0x40, 1, 2, 3, 4}}});
  // 0x23 is leap 0, version 4, mode 3: an ordinary client request with no extension fields.
  Bytes plain(48, 0);
  plain[0] = 0x23;
  struct Case {
    const char* name;
    Bytes request;
    NtsRequestError::Kind kind;
  };
  // NotNts goes with packets in which no cookie can be found, including fields that do not parse.
  // Once a cookie is present anywhere, a structural error is Malformed; then the cookie must open
  // (BadCookie), and only the keys inside it can show AuthFailed.
  const Case cases[] = {
      {"plain header", plain, NtsRequestError::NotNts},
      {"unparsable fields", Bytes(52, 0x23), NtsRequestError::NotNts},
      {"no cookie", craft(h, {{kUniqueIdentifier, id}}, &w.keys.c2s), NtsRequestError::NotNts},
      {"identifier of 16 bytes", craft(h, {{kUniqueIdentifier, Bytes(16, 1)}, {kNtsCookie, cookie}},
                                       &w.keys.c2s),
       NtsRequestError::Malformed},
      {"cookie after the authenticator",
       craft(h, {{kUniqueIdentifier, id}}, &w.keys.c2s, {{kNtsCookie, cookie}}),
       NtsRequestError::Malformed},
      {"no authenticator", craft(h, {{kUniqueIdentifier, id}, {kNtsCookie, cookie}}, nullptr),
       NtsRequestError::Malformed},
      {"bad cookie", craft(h, {{kUniqueIdentifier, id}, {kNtsCookie, bad_cookie}}, &w.keys.c2s),
       NtsRequestError::BadCookie},
      {"authenticator shorter than its lengths", short_auth, NtsRequestError::Malformed},
      {"nonce of 12 bytes", nonce12, NtsRequestError::AuthFailed},
      {"sealed with s2c", craft(h, {{kUniqueIdentifier, id}, {kNtsCookie, cookie}}, &w.keys.s2c),
       NtsRequestError::AuthFailed},
  };
  for (const Case& c : cases) {
    auto r = open_client_request(c.request, *w.store);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(debug_name(r.error().kind), debug_name(c.kind)) << c.name;
    // This error hands back the client's identifier, the value build_nts_nak needs for its answer.
    if (c.kind == NtsRequestError::BadCookie) {
      EXPECT_EQ(r.error().unique_id, id);
    }
  }
}

TEST(NtsPacket, NakLayout) {
  NtpHeader h = request_header();
  h.poll = 5;
  h.version = 3;
  const Bytes id(32, 0x42);
  const Bytes nak = build_nts_nak(h, id);
  // Header 48 plus identifier field 36. The NAK has no authenticator, since a server that cannot
  // open the cookie has no keys to seal with.
  ASSERT_EQ(nak.size(), 84u);
  auto parsed = NtpHeader::parse(nak);
  ASSERT_TRUE(parsed.has_value());
  // Version and poll are copied from the request, and its transmit value becomes the origin, so
  // the client can match the NAK. Fields not set here must keep their defaults.
  NtpHeader expected;
  expected.leap = 3;
  expected.version = 3;
  expected.mode = 4;
  expected.poll = 5;
  expected.reference_id = {'N', 'T', 'S', 'N'};
  expected.origin = h.transmit;
  EXPECT_EQ(*parsed, expected);
  auto fields = velk_core::parse_extension_fields(ByteView(nak).subspan(48));
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].field_type, kUniqueIdentifier);
  EXPECT_TRUE(std::ranges::equal((*fields)[0].body, id));
}

TEST(NtsPacket, AuthenticatorSplitting) {
  // N = 3 and C = 2, high byte first. The nonce is padded to four bytes, so the ciphertext starts
  // at offset 8 and not at 7; padding is left out of both views.
  const Bytes body = {0x00, 0x03, 0x00, 0x02, 1, 2, 3, 0, 9, 9, 0, 0};
  auto a = parse_authenticator(body);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(std::ranges::equal(a->nonce, Bytes{1, 2, 3}));
  EXPECT_TRUE(std::ranges::equal(a->ciphertext, Bytes{9, 9}));
  // Three ways to be too short: no room for both lengths, a nonce of 8 with 3 bytes present, and a
  // ciphertext of 2 with 1 byte left behind the padded nonce.
  EXPECT_FALSE(parse_authenticator(Bytes{0x00, 0x10, 0x00}).has_value());
  EXPECT_FALSE(parse_authenticator(Bytes{0x00, 0x08, 0x00, 0x00, 1, 2, 3}).has_value());
  EXPECT_FALSE(parse_authenticator(Bytes{0x00, 0x03, 0x00, 0x02, 1, 2, 3, 0, 9}).has_value());
}

}  // namespace
}  // namespace velk_nts
