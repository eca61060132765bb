/*
 * Tests the life of a cookie: sealing a pair of session keys under the store's current key,
 * opening it again, and refusing it once altered or too old. Most tests create a fresh random
 * store, so they compare round trips and differences instead of fixed bytes. Rotation moves the
 * current key to the previous slot, and the tests follow one cookie through that window. The
 * hardware AES switch is shared state that one test changes and puts back.
 */
#include <gtest/gtest.h>

#include "nts/aes.hpp"
#include "nts/cookie.hpp"

namespace velk_nts {
namespace {

// The two ranges do not overlap: c2s holds 0x00 to 0x1F and s2c 0xA0 to 0xBF. A cookie that
// returned the keys swapped would therefore fail the comparison.
NtsKeys sample_keys() {
  NtsKeys k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.c2s[i] = static_cast<std::uint8_t>(i);
    k.s2c[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return k;
}

TEST(Cookie, SealedCookieOpensToTheSameKeys) {
  const auto store = CookieKeys::generate_shared();
  const NtsKeys keys = sample_keys();
  const Cookie a = seal_cookie(*store, keys.c2s, keys.s2c);
  const Cookie b = seal_cookie(*store, keys.c2s, keys.s2c);
  EXPECT_EQ(open_cookie(*store, a), keys);
  EXPECT_EQ(open_cookie(*store, b), keys);
  // Each cookie has its own nonce, hence its own tag and ciphertext; the key id is the same.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 4, b.begin()));
  // Bytes 0 to 3 are the key id, high byte first, and bytes 4 to 19 the nonce; the authenticated
  // part starts at 20.
  EXPECT_FALSE(std::equal(a.begin() + 4, a.begin() + 20, b.begin() + 4));
  EXPECT_FALSE(std::equal(a.begin() + 20, a.end(), b.begin() + 20));
  const std::uint32_t id = store->current().id;
  EXPECT_EQ(a[0], static_cast<std::uint8_t>(id >> 24));
  EXPECT_EQ(a[3], static_cast<std::uint8_t>(id));
}

TEST(Cookie, CookiesSealedTogetherEachHaveTheirOwnNonce) {
  const auto store = CookieKeys::generate_shared();
  const NtsKeys keys = sample_keys();
  const std::vector<Cookie> cookies = seal_cookies(*store, keys.c2s, keys.s2c, 8);
  ASSERT_EQ(cookies.size(), 8u);
  for (std::size_t i = 0; i < cookies.size(); ++i) {
    EXPECT_EQ(open_cookie(*store, cookies[i]), keys) << i;
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_FALSE(std::equal(cookies[i].begin() + 4, cookies[i].begin() + 20,
                              cookies[j].begin() + 4))
          << i << " " << j;
    }
  }
  EXPECT_TRUE(seal_cookies(*store, keys.c2s, keys.s2c, 0).empty());
}

TEST(Cookie, WrongLengthsAndEveryFlippedBitAreRefused) {
  const auto store = CookieKeys::generate_shared();
  const NtsKeys keys = sample_keys();
  const Cookie c = seal_cookie(*store, keys.c2s, keys.s2c);
  Bytes longer(c.begin(), c.end());
  longer.push_back(0);
  EXPECT_FALSE(open_cookie(*store, longer));
  // A cookie has 104 bytes, so 103 is one short and the case above one too long.
  EXPECT_FALSE(open_cookie(*store, ByteView(c).first(103)));
  // Flips each of the 104 * 8 = 832 bits in turn, which covers id, nonce, tag and ciphertext
  // alike.
  for (std::size_t i = 0; i < c.size() * 8; ++i) {
    Cookie bad = c;
    bad[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(open_cookie(*store, bad)) << "bit " << i;
  }
}

TEST(Cookie, OpensAfterOneRotationNotAfterTwo) {
  const auto store = CookieKeys::generate_shared();
  const NtsKeys keys = sample_keys();
  const Cookie old = seal_cookie(*store, keys.c2s, keys.s2c);
  const CookieKey first = store->current();

  CookieKeys::rotate(*store);
  const CookieKeys after = store->snapshot();
  ASSERT_TRUE(after.previous.has_value());
  EXPECT_EQ(after.previous->id, first.id);
  EXPECT_EQ(after.previous->key, first.key);
  EXPECT_EQ(after.current.id, first.id + 1);
  EXPECT_NE(after.current.key, first.key);
  EXPECT_EQ(open_cookie(*store, old), keys);

  // The key id is authenticated: relabelling the cookie with the other live id fails.
  Cookie relabelled = old;
  const std::uint32_t id = after.current.id;
  relabelled[0] = static_cast<std::uint8_t>(id >> 24);
  relabelled[1] = static_cast<std::uint8_t>(id >> 16);
  relabelled[2] = static_cast<std::uint8_t>(id >> 8);
  relabelled[3] = static_cast<std::uint8_t>(id);
  EXPECT_FALSE(open_cookie(*store, relabelled));

  const Cookie fresh = seal_cookie(*store, keys.c2s, keys.s2c);
  CookieKeys::rotate(*store);
  // The second rotation pushes the first key out of the previous slot, while the key that sealed
  // `fresh` has just moved into it.
  EXPECT_FALSE(open_cookie(*store, old));
  EXPECT_EQ(open_cookie(*store, fresh), keys);
}

// A key prepared once (as the store keeps it) and the same key set up at each use seal and open
// each other's cookies, with the processor's AES instructions and with the library fallback.
TEST(Cookie, PreparedAndPlainKeysAgree) {
  // The destructor turns hardware AES back on even when an ASSERT leaves the test early, so later
  // tests do not inherit the fallback.
  struct Restore {
    ~Restore() { crypto::Aes128::use_hardware(true); }
  } restore;
  const NtsKeys keys = sample_keys();
  for (const bool hardware : {true, false}) {
    crypto::Aes128::use_hardware(hardware);
    CookieKeys with = CookieKeys::generate();
    ASSERT_TRUE(with.current.prepared);
    // Both stores hold the same id and key bytes; just the copy loses its prepared form.
    CookieKeys without = with;
    without.current.prepared.reset();
    const CookieKeysLock prepared_store(with);
    const CookieKeysLock plain_store(without);
    EXPECT_EQ(open_cookie(plain_store, seal_cookie(prepared_store, keys.c2s, keys.s2c)), keys);
    EXPECT_EQ(open_cookie(prepared_store, seal_cookie(plain_store, keys.c2s, keys.s2c)), keys);
    Cookie bad = seal_cookie(prepared_store, keys.c2s, keys.s2c);
    bad[50] ^= 1;
    EXPECT_FALSE(open_cookie(prepared_store, bad));
  }
}

TEST(Cookie, KeyIdsWrap) {
  CookieKeys keys = CookieKeys::generate();
  keys.current.id = 0xFFFFFFFF;
  CookieKeysLock store(keys);
  CookieKeys::rotate(store);
  const CookieKeys after = store.snapshot();
  // The id is an unsigned 32-bit number, so 0xFFFFFFFF + 1 gives 0, and the old id must still be
  // kept as previous.
  EXPECT_EQ(after.current.id, 0u);
  ASSERT_TRUE(after.previous.has_value());
  EXPECT_EQ(after.previous->id, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velk_nts
