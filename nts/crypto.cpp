#include "nts/crypto.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/fatal.hpp"
#include "platform/os.hpp"

namespace velk_nts::crypto {

namespace {

using Block = std::array<std::uint8_t, 16>;

[[noreturn]] void seal_failed() { throw velk_platform::Fatal("AES-SIV encryption cannot fail"); }

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

// The CMAC implementation, fetched once for the process (fetching is thread-safe and the
// object is immutable).
EVP_MAC* cmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  if (mac == nullptr) seal_failed();
  return mac;
}

// AES-128-CMAC under the first half of the SIV key. The key (and the AES implementation it
// names) is set up once; every further MAC only restarts the context, which keeps the key
// schedule: an S2V takes several MACs under one key.
class Cmac {
public:
  explicit Cmac(const std::uint8_t* key) : ctx_(EVP_MAC_CTX_new(cmac_algorithm())) {
    if (!ctx_) seal_failed();
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx_.get(), key, 16, params) != 1) seal_failed();
  }

  Block mac(ByteView data) { return mac2(data, {}); }

  // CMAC of `a` followed by `b`, without joining them in memory.
  Block mac2(ByteView a, ByteView b) {
    if (used_ && EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) seal_failed();
    used_ = true;
    if (!a.empty() && EVP_MAC_update(ctx_.get(), a.data(), a.size()) != 1) seal_failed();
    if (!b.empty() && EVP_MAC_update(ctx_.get(), b.data(), b.size()) != 1) seal_failed();
    Block out{};
    std::size_t n = 0;
    if (EVP_MAC_final(ctx_.get(), out.data(), &n, out.size()) != 1 || n != out.size()) {
      seal_failed();
    }
    return out;
  }

private:
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx_;
  bool used_ = false;
};

// Doubling in GF(2^128) (RFC 5297 section 2.3).
Block dbl(const Block& in) {
  Block out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint8_t next = i + 1 < 16 ? in[i + 1] : 0;
    out[i] = static_cast<std::uint8_t>((in[i] << 1) | (next >> 7));
  }
  if ((in[0] & 0x80) != 0) out[15] ^= 0x87;
  return out;
}

void xor_into(Block& a, const Block& b) {
  for (std::size_t i = 0; i < 16; ++i) a[i] ^= b[i];
}

// S2V (RFC 5297 section 2.4) over the associated-data components and the plaintext.
Block s2v(const std::uint8_t* k1, std::span<const ByteView> associated, ByteView plaintext) {
  Cmac cmac(k1);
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
void ctr(const std::uint8_t* k2, const Block& iv, ByteView in, std::uint8_t* out) {
  if (in.empty()) return;
  Block q = iv;
  q[8] &= 0x7f;
  q[12] &= 0x7f;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_128_ctr(), nullptr, k2, q.data()) != 1) {
    seal_failed();
  }
  int n = 0;
  if (EVP_EncryptUpdate(c.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(n) != in.size()) {
    seal_failed();
  }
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

Bytes siv_seal(const Key& key, std::span<const ByteView> associated, ByteView plaintext) {
  const Block v = s2v(key.data(), associated, plaintext);
  Bytes out(kTagSize + plaintext.size());
  std::copy(v.begin(), v.end(), out.begin());
  ctr(key.data() + 16, v, plaintext, out.data() + kTagSize);
  return out;
}

std::optional<Bytes> siv_open(const Key& key, std::span<const ByteView> associated,
                              ByteView sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  Block v{};
  std::copy_n(sealed.begin(), kTagSize, v.begin());
  const ByteView ciphertext = sealed.subspan(kTagSize);
  Bytes plaintext(ciphertext.size());
  ctr(key.data() + 16, v, ciphertext, plaintext.data());
  const Block check = s2v(key.data(), associated, plaintext);
  if (CRYPTO_memcmp(check.data(), v.data(), kTagSize) != 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

Bytes aead_seal(const Key& key, ByteView nonce, ByteView associated, ByteView plaintext) {
  const ByteView parts[] = {associated, nonce};
  return siv_seal(key, parts, plaintext);
}

std::optional<Bytes> aead_open(const Key& key, ByteView nonce, ByteView associated,
                               ByteView sealed) {
  if (nonce.size() != kNonceSize) return std::nullopt;
  const ByteView parts[] = {associated, nonce};
  return siv_open(key, parts, sealed);
}

}  // namespace velk_nts::crypto
