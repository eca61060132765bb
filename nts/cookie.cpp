/*
 * Seals a client's two keys into a fixed 104-byte cookie under the store's current key, and opens
 * such a cookie again by looking up the key id in its first four bytes. Both directions work on a
 * copied CookieKey, whose shared pointer keeps the prepared form alive even if a rotation drops
 * that key from the store meanwhile. They must agree on the offsets: id at 0, nonce at 4 and
 * sealed part at 20, and within the plaintext c2s at 4 and s2c at 36.
 */
#include "nts/cookie.hpp"

#include <algorithm>
#include <mutex>

#include <openssl/crypto.h>

namespace velk_nts {

namespace {

std::uint32_t read_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

CookieKeys CookieKeys::generate() {
  std::array<std::uint8_t, 4> id{};
  crypto::fill_random(id);
  CookieKeys keys;
  keys.current.id = read_u32(id.data());
  crypto::fill_random(keys.current.key);
  // Must come after the key is filled, since the prepared form is built from the bytes present
  // now.
  keys.current.prepared = std::make_shared<const crypto::SivKey>(keys.current.key);
  return keys;
}

SharedCookieKeys CookieKeys::generate_shared() {
  return std::make_shared<CookieKeysLock>(generate());
}

void CookieKeys::rotate(CookieKeysLock& lock) {
  // Drawn before the lock: a failed draw throws with the store untouched.
  Key fresh{};
  crypto::fill_random(fresh);
  auto prepared = std::make_shared<const crypto::SivKey>(fresh);
  std::unique_lock guard(lock.mutex_);
  // The current key has to be saved before its fields are overwritten. After rotations from id 7
  // to 8 to 9, the store holds 8 and 9, and a cookie under 7 no longer opens.
  lock.keys_.previous = lock.keys_.current;
  lock.keys_.current.id = lock.keys_.current.id + 1;  // unsigned: wraps to 0
  lock.keys_.current.key = fresh;
  lock.keys_.current.prepared = std::move(prepared);
  guard.unlock();
  OPENSSL_cleanse(fresh.data(), fresh.size());
}

std::optional<CookieKey> CookieKeysLock::find(std::uint32_t id) const {
  std::shared_lock guard(mutex_);
  if (id == keys_.current.id) return keys_.current;
  if (keys_.previous && keys_.previous->id == id) return keys_.previous;
  return std::nullopt;
}

namespace {

// A cookie under the key current now, with the given nonce.
Cookie seal_with_nonce(const CookieKeysLock& lock, const Key& c2s, const Key& s2c,
                       ByteView fresh_nonce) {
  // One copy serves the whole call, so the id written in the clear matches the sealing key even if
  // a rotation lands in between.
  const CookieKey key = lock.current();
  Cookie cookie{};
  cookie[0] = static_cast<std::uint8_t>(key.id >> 24);
  cookie[1] = static_cast<std::uint8_t>(key.id >> 16);
  cookie[2] = static_cast<std::uint8_t>(key.id >> 8);
  cookie[3] = static_cast<std::uint8_t>(key.id);
  std::copy(fresh_nonce.begin(), fresh_nonce.end(), cookie.begin() + 4);

  std::array<std::uint8_t, 68> plaintext{};
  plaintext[0] = 0x00;
  plaintext[1] = kAeadAesSivCmac256;
  std::copy(c2s.begin(), c2s.end(), plaintext.begin() + 4);
  std::copy(s2c.begin(), s2c.end(), plaintext.begin() + 36);

  // These views point into the cookie itself, so id and nonce must already be in place. The output
  // has 104 - 20 = 84 bytes: the 16-byte tag plus 68 bytes of plaintext.
  const ByteView view(cookie);
  const ByteView nonce = view.subspan(4, crypto::kNonceSize);
  const std::span<std::uint8_t> out = std::span(cookie).subspan(20);
  if (key.prepared) {
    key.prepared->seal_into(nonce, view.first(4), plaintext, out);
  } else {
    crypto::aead_seal_into(key.key, nonce, view.first(4), plaintext, out);
  }
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return cookie;
}

}  // namespace

Cookie seal_cookie(const CookieKeysLock& lock, const Key& c2s, const Key& s2c) {
  std::array<std::uint8_t, crypto::kNonceSize> nonce{};
  crypto::fill_random(nonce);
  return seal_with_nonce(lock, c2s, s2c, nonce);
}

std::vector<Cookie> seal_cookies(const CookieKeysLock& lock, const Key& c2s, const Key& s2c,
                                 std::size_t count) {
  std::vector<std::uint8_t> nonces(count * crypto::kNonceSize);
  crypto::fill_random(nonces);
  std::vector<Cookie> cookies;
  cookies.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each cookie takes its own 16-byte slice of the drawn bytes; the one at i = 2 uses bytes 32
    // to 47.
    cookies.push_back(seal_with_nonce(
        lock, c2s, s2c, ByteView(nonces).subspan(i * crypto::kNonceSize, crypto::kNonceSize)));
  }
  return cookies;
}

std::optional<NtsKeys> open_cookie(const CookieKeysLock& lock, ByteView cookie) {
  // The exact length makes every fixed offset below valid, including the id bytes read before
  // anything is authenticated.
  if (cookie.size() != kCookieSize) return std::nullopt;
  const std::optional<CookieKey> key = lock.find(read_u32(cookie.data()));
  if (!key) return std::nullopt;
  std::array<std::uint8_t, 68> plaintext{};
  const ByteView nonce = cookie.subspan(4, crypto::kNonceSize);
  const bool opened =
      key->prepared
          ? key->prepared->open_into(nonce, cookie.first(4), cookie.subspan(20), plaintext)
          : crypto::aead_open_into(key->key, nonce, cookie.first(4), cookie.subspan(20), plaintext);
  // The algorithm bytes are looked at only once the tag has verified.
  if (!opened || plaintext[0] != 0x00 || plaintext[1] != kAeadAesSivCmac256) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  NtsKeys keys;
  std::copy_n(plaintext.begin() + 4, 32, keys.c2s.begin());
  std::copy_n(plaintext.begin() + 36, 32, keys.s2c.begin());
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  return keys;
}

}  // namespace velk_nts
