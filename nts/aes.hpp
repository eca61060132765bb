#pragma once
// AES-128 encryption of single blocks and CTR runs, the primitive under AES-SIV. With the
// processor's AES instructions (x86-64 AES-NI) a key set-up costs about as much as one packet
// copy, so every NTS request can set up its keys afresh; without them the crypto library's ECB
// mode does the block work. Both are constant-time with respect to key and data.
//
// The round keys are wiped when the object goes away.

#include <array>
#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

namespace velk_nts::crypto {

using Block = std::array<std::uint8_t, 16>;

class Aes128 {
public:
  explicit Aes128(const std::uint8_t* key);  // 16 bytes
  ~Aes128();
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  Block encrypt(const Block& in) const;
  // CBC-MAC chaining over whole blocks: x = E(x xor block) for each of `blocks` blocks of `data`.
  void chain(Block& x, const std::uint8_t* data, std::size_t blocks) const;
  // CTR mode from the counter block `counter` (incremented as one 128-bit big-endian number):
  // out = in xor keystream. `in` and `out` may be the same buffer.
  void ctr(Block counter, const std::uint8_t* in, std::uint8_t* out, std::size_t length) const;

  // Whether the hardware path is in use for new objects. Tests turn it off to check the
  // fallback against the same known answers; returns the previous setting.
  static bool use_hardware(bool on);
  // Whether this object uses the hardware path (its state is then read-only and shareable).
  bool hardware() const noexcept { return fallback_ == nullptr; }
  static bool hardware_available();

private:
  void encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;

  alignas(16) std::array<std::uint8_t, 176> round_keys_{};
  evp_cipher_ctx_st* fallback_ = nullptr;  // set when the hardware path is not used
};

}  // namespace velk_nts::crypto
