#include "nts/crypto.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

#include "nts/aes.hpp"
#include "platform/fatal.hpp"
#include "platform/os.hpp"

namespace velk_nts::crypto {

namespace {

// Big-endian to host order and back (the same swap both ways).
std::uint64_t load_be(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

// Doubling in GF(2^128) (RFC 5297 section 2.3), on two big-endian 64-bit halves; the reduction
// is applied by mask, so the time does not depend on the value.
Block dbl(const Block& in) {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  std::memcpy(&hi, in.data(), 8);
  std::memcpy(&lo, in.data() + 8, 8);
  hi = load_be(hi);
  lo = load_be(lo);
  const std::uint64_t carry = hi >> 63;
  hi = load_be((hi << 1) | (lo >> 63));
  lo = load_be((lo << 1) ^ (0x87 & (0 - carry)));
  Block out;
  std::memcpy(out.data(), &hi, 8);
  std::memcpy(out.data() + 8, &lo, 8);
  return out;
}

void xor_into(Block& a, const Block& b) {
  for (std::size_t i = 0; i < 16; ++i) a[i] ^= b[i];
}

// AES-128-CMAC (RFC 4493) under the first half of the SIV key. The key schedule and the two
// subkeys are made once; an S2V takes several MACs under one key.
class Cmac {
public:
  explicit Cmac(const std::uint8_t* key) : aes_(key) {
    const Block l = aes_.encrypt(Block{});
    k1_ = dbl(l);
    k2_ = dbl(k1_);
  }
  ~Cmac() {
    OPENSSL_cleanse(k1_.data(), k1_.size());
    OPENSSL_cleanse(k2_.data(), k2_.size());
  }
  Cmac(const Cmac&) = delete;
  Cmac& operator=(const Cmac&) = delete;

  Block mac(ByteView data) const { return mac2(data, {}); }

  // CMAC of `a` followed by `b`, without joining them in memory.
  Block mac2(ByteView a, ByteView b) const {
    State st;
    absorb(st, a);
    absorb(st, b);
    if (st.fill == 16) {
      xor_into(st.buf, k1_);
    } else {
      st.buf[st.fill] = 0x80;
      std::fill(st.buf.begin() + static_cast<std::ptrdiff_t>(st.fill) + 1, st.buf.end(), 0);
      xor_into(st.buf, k2_);
    }
    xor_into(st.x, st.buf);
    return aes_.encrypt(st.x);
  }

private:
  struct State {
    Block x{};
    Block buf{};
    std::size_t fill = 0;
  };

  // Feeds bytes; a full block is chained only once more data follows, so the last block
  // (complete or not) is left in the buffer for the subkey step. Whole blocks straight from the
  // input are chained in one run.
  void absorb(State& st, ByteView data) const {
    std::size_t i = 0;
    while (i < data.size()) {
      if (st.fill == 16) {
        aes_.chain(st.x, st.buf.data(), 1);
        st.fill = 0;
      }
      if (st.fill == 0 && data.size() - i > 16) {
        const std::size_t blocks = (data.size() - i - 1) / 16;
        aes_.chain(st.x, data.data() + i, blocks);
        i += 16 * blocks;
      }
      const std::size_t n = std::min(16 - st.fill, data.size() - i);
      std::memcpy(st.buf.data() + st.fill, data.data() + i, n);
      st.fill += n;
      i += n;
    }
  }

  Aes128 aes_;
  Block k1_{};
  Block k2_{};
};

// S2V (RFC 5297 section 2.4) over the associated-data components and the plaintext.
Block s2v(const Cmac& cmac, std::span<const ByteView> associated, ByteView plaintext) {
  static constexpr Block zero{};
  Block d = cmac.mac(zero);
  for (const ByteView& s : associated) {
    d = dbl(d);
    xor_into(d, cmac.mac(s));
  }
  if (plaintext.size() >= 16) {
    // T = plaintext with D xored into its last 16 bytes.
    const std::size_t head = plaintext.size() - 16;
    Block tail{};
    std::memcpy(tail.data(), plaintext.data() + head, 16);
    xor_into(tail, d);
    return cmac.mac2(plaintext.first(head), tail);
  }
  d = dbl(d);
  Block padded{};
  std::copy(plaintext.begin(), plaintext.end(), padded.begin());
  padded[plaintext.size()] = 0x80;
  xor_into(d, padded);
  return cmac.mac(d);
}

// AES-128-CTR under the second key half, starting from the synthetic IV with the top bits of
// its bytes 8 and 12 cleared (RFC 5297 section 2.5). Encryption and decryption are the same.
void ctr(const Aes128& aes, const Block& iv, ByteView in, std::uint8_t* out) {
  if (in.empty()) return;
  Block q = iv;
  q[8] &= 0x7f;
  q[12] &= 0x7f;
  aes.ctr(q, in.data(), out, in.size());
}

void check_out_size(std::size_t out, std::size_t plaintext) {
  if (out != kTagSize + plaintext) {
    throw velk_platform::Fatal("AES-SIV output buffer of the wrong size");
  }
}

// Seals with the two halves of a key already set up.
void seal_with(const Cmac& mac, const Aes128& enc, std::span<const ByteView> associated,
               ByteView plaintext, std::span<std::uint8_t> out) {
  check_out_size(out.size(), plaintext.size());
  const Block v = s2v(mac, associated, plaintext);
  std::copy(v.begin(), v.end(), out.begin());
  ctr(enc, v, plaintext, out.data() + kTagSize);
}

bool open_with(const Cmac& mac, const Aes128& enc, std::span<const ByteView> associated,
               ByteView sealed, std::span<std::uint8_t> plaintext) {
  if (sealed.size() < kTagSize || plaintext.size() != sealed.size() - kTagSize) return false;
  Block v{};
  std::copy_n(sealed.begin(), kTagSize, v.begin());
  ctr(enc, v, sealed.subspan(kTagSize), plaintext.data());
  const Block check = s2v(mac, associated, plaintext);
  if (CRYPTO_memcmp(check.data(), v.data(), kTagSize) != 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return false;
  }
  return true;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  try {
    velk_platform::random_bytes(out);
  } catch (const velk_platform::Fatal&) {
    throw velk_platform::Fatal("OS random number generator failed");
  }
}

Bytes random_bytes(std::size_t length) {
  Bytes out(length);
  fill_random(out);
  return out;
}

void siv_seal_into(const Key& key, std::span<const ByteView> associated, ByteView plaintext,
                   std::span<std::uint8_t> out) {
  const Cmac mac(key.data());
  const Aes128 enc(key.data() + 16);
  seal_with(mac, enc, associated, plaintext, out);
}

Bytes siv_seal(const Key& key, std::span<const ByteView> associated, ByteView plaintext) {
  Bytes out(kTagSize + plaintext.size());
  siv_seal_into(key, associated, plaintext, out);
  return out;
}

bool siv_open_into(const Key& key, std::span<const ByteView> associated, ByteView sealed,
                   std::span<std::uint8_t> plaintext) {
  const Cmac mac(key.data());
  const Aes128 enc(key.data() + 16);
  return open_with(mac, enc, associated, sealed, plaintext);
}

std::optional<Bytes> siv_open(const Key& key, std::span<const ByteView> associated,
                              ByteView sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  Bytes plaintext(sealed.size() - kTagSize);
  if (!siv_open_into(key, associated, sealed, plaintext)) return std::nullopt;
  return plaintext;
}

void aead_seal_into(const Key& key, ByteView nonce, ByteView associated, ByteView plaintext,
                    std::span<std::uint8_t> out) {
  const ByteView parts[] = {associated, nonce};
  siv_seal_into(key, parts, plaintext, out);
}

Bytes aead_seal(const Key& key, ByteView nonce, ByteView associated, ByteView plaintext) {
  const ByteView parts[] = {associated, nonce};
  return siv_seal(key, parts, plaintext);
}

bool aead_open_into(const Key& key, ByteView nonce, ByteView associated, ByteView sealed,
                    std::span<std::uint8_t> plaintext) {
  if (nonce.size() != kNonceSize) return false;
  const ByteView parts[] = {associated, nonce};
  return siv_open_into(key, parts, sealed, plaintext);
}

std::optional<Bytes> aead_open(const Key& key, ByteView nonce, ByteView associated,
                               ByteView sealed) {
  if (nonce.size() != kNonceSize) return std::nullopt;
  const ByteView parts[] = {associated, nonce};
  return siv_open(key, parts, sealed);
}

struct PreparedSiv {
  explicit PreparedSiv(const Key& key) : mac(key.data()), enc(key.data() + 16) {}
  Cmac mac;
  Aes128 enc;
};

SivKey::SivKey(const Key& key) : key_(key) {
  // The library fallback keeps cipher state that threads may not share; only the hardware
  // schedules, which are read-only once made, are kept.
  if (Aes128::hardware_available()) {
    auto prepared = std::make_unique<const PreparedSiv>(key);
    if (prepared->enc.hardware()) prepared_ = std::move(prepared);
  }
}

SivKey::~SivKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

void SivKey::seal_into(ByteView nonce, ByteView associated, ByteView plaintext,
                       std::span<std::uint8_t> out) const {
  if (!prepared_) {
    aead_seal_into(key_, nonce, associated, plaintext, out);
    return;
  }
  const ByteView parts[] = {associated, nonce};
  seal_with(prepared_->mac, prepared_->enc, parts, plaintext, out);
}

bool SivKey::open_into(ByteView nonce, ByteView associated, ByteView sealed,
                       std::span<std::uint8_t> plaintext) const {
  if (!prepared_) return aead_open_into(key_, nonce, associated, sealed, plaintext);
  if (nonce.size() != kNonceSize) return false;
  const ByteView parts[] = {associated, nonce};
  return open_with(prepared_->mac, prepared_->enc, parts, sealed, plaintext);
}

}  // namespace velk_nts::crypto
