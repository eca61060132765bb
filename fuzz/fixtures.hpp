#pragma once
// Fixed keys shared by the fuzz targets and by make_seeds, so that the committed seed inputs
// (requests with real cookies, authenticated replies) stay valid from run to run.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "nts/cookie.hpp"
#include "nts/crypto.hpp"
#include "nts/packet.hpp"

namespace velk_fuzz {

// A fuzz property that does not hold: print it and abort, which libFuzzer reports as a crash
// and saves the input.
#define VELK_FUZZ_CHECK(cond)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #cond, __FILE__, \
                   __LINE__);                                                       \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

inline velk_nts::Key filled_key(std::uint8_t first) {
  velk_nts::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// The server's cookie keys: a current and a previous one, as after one rotation.
inline const velk_nts::CookieKeysLock& cookie_keys() {
  static const auto lock = [] {
    velk_nts::CookieKeys keys;
    // Prepared as the server's store prepares them.
    const auto key = [](std::uint32_t id, velk_nts::Key k) {
      return velk_nts::CookieKey{id, k, std::make_shared<const velk_nts::crypto::SivKey>(k)};
    };
    keys.current = key(0x0000002A, filled_key(0x01));
    keys.previous = key(0x00000029, filled_key(0x41));
    return std::make_unique<velk_nts::CookieKeysLock>(keys);
  }();
  return *lock;
}

// The association keys every seed cookie carries.
inline velk_nts::NtsKeys association_keys() {
  return velk_nts::NtsKeys{filled_key(0x81), filled_key(0xC1)};
}

// The identifier of the client request that the reply seeds answer.
inline velk_nts::packet::UniqueId reply_unique_id() {
  velk_nts::packet::UniqueId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x55 ^ i);
  return id;
}

}  // namespace velk_fuzz
