#pragma once
// NTS cookies and the server's cookie keys.
//
// A cookie carries a client's two NTS keys sealed under one of the server's cookie keys, so the
// server keeps no state per client. Layout (104 bytes): key id (4, big-endian), nonce (16),
// synthetic IV (16), sealed plaintext (68) = 00 0F 00 00, c2s, s2c. The key id is the
// associated data, the nonce the last associated-data component.
//
// The store holds the current key and the one before the last rotation, so a cookie opens for
// one to two rotation periods. Readers copy a key (and a reference to its prepared form) out
// under the shared lock and do the cryptography after releasing it; the rotation draws its new
// key before it takes the exclusive lock, so a failing random generator can never leave the
// store half rotated.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "nts/crypto.hpp"

namespace velk_nts {

inline constexpr std::size_t kCookieSize = 104;

using Cookie = std::array<std::uint8_t, kCookieSize>;

struct CookieKey {
  std::uint32_t id = 0;
  Key key{};
  // `key` set up once for the many seals and opens it serves (made by generate and rotate; a
  // key without it is set up at each use).
  std::shared_ptr<const crypto::SivKey> prepared;
};

class CookieKeysLock;
using SharedCookieKeys = std::shared_ptr<CookieKeysLock>;

struct CookieKeys {
  std::optional<CookieKey> previous;  // current before the last rotation
  CookieKey current;                  // seals new cookies

  // A fresh store: random id (4 bytes, big-endian) and key, no previous key.
  static CookieKeys generate();
  // A fresh store behind its lock, ready to share.
  static SharedCookieKeys generate_shared();
  // previous := current; current := {id + 1 (wrapping), 32 fresh random bytes}.
  static void rotate(CookieKeysLock& lock);
};

// The reader-writer lock around the store. Every hold is a copy of at most two keys.
class CookieKeysLock {
public:
  explicit CookieKeysLock(CookieKeys keys) : keys_(std::move(keys)) {}

  CookieKey current() const {
    std::shared_lock guard(mutex_);
    return keys_.current;
  }
  // The key with this id when it is current or previous.
  std::optional<CookieKey> find(std::uint32_t id) const;
  // A copy of the whole store (tests and status; never logged).
  CookieKeys snapshot() const {
    std::shared_lock guard(mutex_);
    return keys_;
  }

private:
  friend struct CookieKeys;
  mutable std::shared_mutex mutex_;
  CookieKeys keys_;
};

// A new cookie for these keys under the current cookie key, with its own random nonce.
Cookie seal_cookie(const CookieKeysLock& lock, const Key& c2s, const Key& s2c);
// `count` cookies as `count` calls of seal_cookie make them, each with its own nonce and under
// the key current when it is sealed, but with every nonce drawn from the system at once (one
// system call for all of them).
std::vector<Cookie> seal_cookies(const CookieKeysLock& lock, const Key& c2s, const Key& s2c,
                                 std::size_t count);
// The keys inside a cookie, or nothing when it is not one of this server's live cookies (wrong
// length, unknown key id, failed check, wrong algorithm). Never says which.
std::optional<NtsKeys> open_cookie(const CookieKeysLock& lock, ByteView cookie);

}  // namespace velk_nts
