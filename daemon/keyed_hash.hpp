#pragma once
// A keyed hash (SipHash-1-3) for the tables that peers fill: with a secret random key per table,
// nobody outside can pick addresses that pile up in one bucket chain.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/os.hpp"

namespace velkd {

// Eight bytes as a big-endian 64-bit number (address prefixes as the tables key them).
inline std::uint64_t load_be64(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

class KeyedHasher {
public:
  // A hasher with a fresh random key.
  KeyedHasher() {
    std::array<std::uint8_t, 16> key{};
    velk_platform::random_bytes(key);
    for (int i = 0; i < 8; ++i) {
      k0_ |= static_cast<std::uint64_t>(key[i]) << (8 * i);
      k1_ |= static_cast<std::uint64_t>(key[8 + i]) << (8 * i);
    }
  }
  KeyedHasher(std::uint64_t k0, std::uint64_t k1) : k0_(k0), k1_(k1) {}

  // The hash of two 64-bit words.
  std::uint64_t operator()(std::uint64_t a, std::uint64_t b) const noexcept {
    std::uint64_t v0 = k0_ ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1_ ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0_ ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1_ ^ 0x7465646279746573ULL;
    auto round = [&] {
      v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
      v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
      v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
      v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    for (const std::uint64_t m : {a, b, std::uint64_t{16} << 56}) {
      v3 ^= m;
      round();
      v0 ^= m;
    }
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }

private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
  }
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

}  // namespace velkd
