#pragma once
// The cryptography every NTS component shares: random bytes from the operating system and the
// AEAD AEAD_AES_SIV_CMAC_256 (RFC 5297, 32-byte key), built here from AES-128-CMAC and
// AES-128-CTR because the library's own SIV mode cannot seal or open an empty plaintext, which
// every NTS client request carries.
//
// Nothing here logs or prints key material.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velk_nts {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The AEAD algorithm id of AEAD_AES_SIV_CMAC_256 (IANA AEAD registry).
inline constexpr std::uint16_t kAeadAesSivCmac256 = 15;

// A 32-byte AEAD_AES_SIV_CMAC_256 key.
using Key = std::array<std::uint8_t, 32>;

// The two NTS keys of one association, exported from its TLS session.
struct NtsKeys {
  Key c2s{};  // client to server: seals requests
  Key s2c{};  // server to client: seals replies
  friend bool operator==(const NtsKeys&, const NtsKeys&) = default;
};

// A client's NTS state: its cookie jar (used last in, first out) and its two keys. A key
// exchange fills the jar with every cookie the server sent; NTS replies add cookies only while
// it holds fewer than 8.
struct NtsSession {
  std::vector<std::vector<std::uint8_t>> cookies;
  Key c2s{};
  Key s2c{};
};

namespace crypto {

struct PreparedSiv;

// An AEAD_AES_SIV_CMAC_256 key used many times (a server's cookie key): its AES key schedules and
// CMAC subkeys are worked out once where the processor's AES instructions make them shareable
// between threads, else the key is set up for each use as the one-off functions below do.
class SivKey {
public:
  explicit SivKey(const Key& key);
  ~SivKey();
  SivKey(const SivKey&) = delete;
  SivKey& operator=(const SivKey&) = delete;

  // aead_seal_into / aead_open_into under this key.
  void seal_into(ByteView nonce, ByteView associated, ByteView plaintext,
                 std::span<std::uint8_t> out) const;
  bool open_into(ByteView nonce, ByteView associated, ByteView sealed,
                 std::span<std::uint8_t> plaintext) const;

private:
  Key key_;
  std::unique_ptr<const PreparedSiv> prepared_;  // null where the schedules can't be shared
};

// Length of the synthetic IV that leads every sealed output.
inline constexpr std::size_t kTagSize = 16;
// Length of the nonces this system draws.
inline constexpr std::size_t kNonceSize = 16;

// `length` bytes from the operating system's cryptographic random generator. A failure of the
// generator throws velk_platform::Fatal("OS random number generator failed").
Bytes random_bytes(std::size_t length);
// The same into a caller's buffer.
void fill_random(std::span<std::uint8_t> out);

// AES-SIV over a list of associated-data components (RFC 5297 section 2.6); the plaintext is
// the last S2V input. Output: synthetic IV then ciphertext. A failure of the primitive throws
// velk_platform::Fatal("AES-SIV encryption cannot fail").
Bytes siv_seal(const Key& key, std::span<const ByteView> associated, ByteView plaintext);
// The inverse (RFC 5297 section 2.7): the plaintext, or nothing when the input is shorter than
// the tag or the tag does not verify (compared in constant time).
std::optional<Bytes> siv_open(const Key& key, std::span<const ByteView> associated,
                              ByteView sealed);

// The same, writing the synthetic IV and ciphertext into `out`, which must hold exactly
// kTagSize + plaintext.size() bytes and must not overlap the inputs.
void siv_seal_into(const Key& key, std::span<const ByteView> associated, ByteView plaintext,
                   std::span<std::uint8_t> out);
// The inverse into `plaintext`, which must hold exactly sealed.size() - kTagSize bytes; false
// (and `plaintext` wiped) when the input is shorter than the tag or the tag does not verify.
bool siv_open_into(const Key& key, std::span<const ByteView> associated, ByteView sealed,
                   std::span<std::uint8_t> plaintext);

// Nonce-based use as NTS needs it: the associated data, then the nonce as the last
// associated-data component.
Bytes aead_seal(const Key& key, ByteView nonce, ByteView associated, ByteView plaintext);
void aead_seal_into(const Key& key, ByteView nonce, ByteView associated, ByteView plaintext,
                    std::span<std::uint8_t> out);
// Nothing when the nonce is not exactly 16 bytes long or the check fails.
std::optional<Bytes> aead_open(const Key& key, ByteView nonce, ByteView associated,
                               ByteView sealed);
bool aead_open_into(const Key& key, ByteView nonce, ByteView associated, ByteView sealed,
                    std::span<std::uint8_t> plaintext);

}  // namespace crypto
}  // namespace velk_nts
