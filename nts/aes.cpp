/*
 * Encrypts 16-byte blocks with AES-128, either through the processor's AES instructions or through
 * OpenSSL's ECB cipher. The constructor picks the path once, and a null fallback_ records the
 * choice: later calls test that pointer, not the global switch, so flipping the switch leaves live
 * objects as they are. Single blocks and counter mode go through encrypt_blocks, while chaining
 * has its own loop on the hardware path. An OpenSSL failure is thrown as Fatal, since callers get
 * no error value to test.
 */
#include "nts/aes.hpp"

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/fatal.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELK_AES_NI 1
#include <immintrin.h>
#endif

namespace velk_nts::crypto {

namespace {

[[noreturn]] void aes_failed() { throw velk_platform::Fatal("AES-SIV encryption cannot fail"); }

#ifdef VELK_AES_NI
// Runs from a static initialiser, so the processor data is set up explicitly before it is queried.
bool cpu_has_aes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

// Lets single functions use these instructions while the rest of the build stays at its baseline;
// they may run only after kCpuHasAes was found true.
#define VELK_AES_TARGET __attribute__((target("aes,sse4.1")))

VELK_AES_TARGET inline __m128i expand_step(__m128i key, __m128i assist) {
  // Only the top word of the assist value is wanted, so it is copied to all four lanes.
  assist = _mm_shuffle_epi32(assist, 0xff);
  // Three shift-and-xor steps form the running xor of the words: (a, b, c, d) becomes (a, a^b,
  // a^b^c, a^b^c^d).
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

VELK_AES_TARGET void expand_key_ni(const std::uint8_t* key, std::uint8_t* out) {
  __m128i rk[11];
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  // The round constant must be an immediate, hence one line per round.
  rk[1] = expand_step(rk[0], _mm_aeskeygenassist_si128(rk[0], 0x01));
  rk[2] = expand_step(rk[1], _mm_aeskeygenassist_si128(rk[1], 0x02));
  rk[3] = expand_step(rk[2], _mm_aeskeygenassist_si128(rk[2], 0x04));
  rk[4] = expand_step(rk[3], _mm_aeskeygenassist_si128(rk[3], 0x08));
  rk[5] = expand_step(rk[4], _mm_aeskeygenassist_si128(rk[4], 0x10));
  rk[6] = expand_step(rk[5], _mm_aeskeygenassist_si128(rk[5], 0x20));
  rk[7] = expand_step(rk[6], _mm_aeskeygenassist_si128(rk[6], 0x40));
  rk[8] = expand_step(rk[7], _mm_aeskeygenassist_si128(rk[7], 0x80));
  rk[9] = expand_step(rk[8], _mm_aeskeygenassist_si128(rk[8], 0x1b));
  rk[10] = expand_step(rk[9], _mm_aeskeygenassist_si128(rk[9], 0x36));
  // Eleven round keys of 16 bytes fill the 176 bytes of round_keys_ exactly.
  for (int i = 0; i < 11; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), rk[i]);
  for (auto& r : rk) r = _mm_setzero_si128();
}

VELK_AES_TARGET void encrypt_blocks_ni(const std::uint8_t* rkb, const std::uint8_t* in,
                                       std::uint8_t* out, std::size_t blocks) {
  __m128i rk[11];
  for (int i = 0; i < 11; ++i) rk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rkb + 16 * i));
  for (std::size_t b = 0; b < blocks; ++b) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
    x = _mm_xor_si128(x, rk[0]);
    for (int i = 1; i < 10; ++i) x = _mm_aesenc_si128(x, rk[i]);
    x = _mm_aesenclast_si128(x, rk[10]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), x);
  }
}

VELK_AES_TARGET void chain_ni(const std::uint8_t* rkb, std::uint8_t* xb, const std::uint8_t* in,
                              std::size_t blocks) {
  __m128i rk[11];
  for (int i = 0; i < 11; ++i) rk[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rkb + 16 * i));
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xb));
  // Each block's input needs the previous result, so the blocks cannot overlap; x stays in a
  // register and is stored once at the end. Zero blocks leave it unchanged.
  for (std::size_t b = 0; b < blocks; ++b) {
    x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b)));
    x = _mm_xor_si128(x, rk[0]);
    for (int i = 1; i < 10; ++i) x = _mm_aesenc_si128(x, rk[i]);
    x = _mm_aesenclast_si128(x, rk[10]);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(xb), x);
}

// Reads as false until this initialiser has run, so an object built earlier during start-up takes
// the OpenSSL path.
const bool kCpuHasAes = cpu_has_aes();
#else
constexpr bool kCpuHasAes = false;
#endif

std::atomic<bool> g_use_hardware{true};

EVP_CIPHER* ecb_algorithm() {
  // Fetched once, on first use, and shared by every fallback object; it is never freed.
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  if (cipher == nullptr) aes_failed();
  return cipher;
}

// Adds one from the last byte up and stops at the first byte that does not wrap: an ending of 00
// ff becomes 01 00, and all ff becomes all zero.
void increment(Block& counter) {
  for (int i = 15; i >= 0; --i) {
    if (++counter[static_cast<std::size_t>(i)] != 0) break;
  }
}

}  // namespace

bool Aes128::hardware_available() { return kCpuHasAes; }

bool Aes128::use_hardware(bool on) { return g_use_hardware.exchange(on); }

Aes128::Aes128(const std::uint8_t* key) {
#ifdef VELK_AES_NI
  if (kCpuHasAes && g_use_hardware.load(std::memory_order_relaxed)) {
    expand_key_ni(key, round_keys_.data());
    return;
  }
#endif
  fallback_ = EVP_CIPHER_CTX_new();
  if (fallback_ == nullptr ||
      EVP_EncryptInit_ex2(fallback_, ecb_algorithm(), key, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(fallback_, 0) != 1) {
    // The destructor does not run when a constructor throws, so the context is released here;
    // freeing null is allowed.
    EVP_CIPHER_CTX_free(fallback_);
    aes_failed();
  }
}

Aes128::~Aes128() {
  OPENSSL_cleanse(round_keys_.data(), round_keys_.size());
  // Null on the hardware path, which the call accepts.
  EVP_CIPHER_CTX_free(fallback_);
}

// The OpenSSL path changes its context even though the method is const, so an object on that path
// must not be used by two threads at once.
void Aes128::encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
#ifdef VELK_AES_NI
  if (fallback_ == nullptr) {
    encrypt_blocks_ni(round_keys_.data(), in, out, blocks);
    return;
  }
#endif
  int n = 0;
  const int length = static_cast<int>(blocks * 16);
  if (EVP_EncryptUpdate(fallback_, out, &n, in, length) != 1 || n != length) aes_failed();
}

Block Aes128::encrypt(const Block& in) const {
  Block out;
  encrypt_blocks(in.data(), out.data(), 1);
  return out;
}

void Aes128::chain(Block& x, const std::uint8_t* data, std::size_t blocks) const {
#ifdef VELK_AES_NI
  if (fallback_ == nullptr) {
    chain_ni(round_keys_.data(), x.data(), data, blocks);
    return;
  }
#endif
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < 16; ++i) x[i] ^= data[16 * b + i];
    encrypt_blocks(x.data(), x.data(), 1);
  }
}

void Aes128::ctr(Block counter, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t length) const {
  // Keystream in chunks of up to 8 blocks, so the block function runs on several at a time.
  constexpr std::size_t kChunk = 8;
  std::uint8_t counters[16 * kChunk];
  std::uint8_t stream[16 * kChunk];
  // Taken before the loop uses up length, because the wipe at the end needs it. For 200 bytes it
  // is 208: the loop runs 8 blocks for 128 bytes, then 5 blocks for the other 72.
  const std::size_t total = (length + 15) / 16 * 16;
  while (length > 0) {
    const std::size_t bytes = length < sizeof stream ? length : sizeof stream;
    const std::size_t blocks = (bytes + 15) / 16;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::memcpy(counters + 16 * b, counter.data(), 16);
      increment(counter);
    }
    encrypt_blocks(counters, stream, blocks);
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ stream[i]);
    in += bytes;
    out += bytes;
    length -= bytes;
  }
  // Wipes just the part of the buffer that held keystream: 32 bytes after a 20-byte run, the full
  // 128 after 200 bytes.
  OPENSSL_cleanse(stream, sizeof stream < total ? sizeof stream : total);
}

}  // namespace velk_nts::crypto
