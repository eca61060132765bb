/*
 * Checks AES-SIV sealing and opening against known answers, against altered input, and between the
 * hardware and fallback AES code. The siv_ functions take a list of associated-data parts, while
 * the aead_ functions take one nonce and one associated-data string. SIV is deterministic, so
 * equal inputs must give equal bytes; that is what makes fixed vectors and comparisons between the
 * two implementations possible. The last test covers the random source that supplies nonces here.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "nts/aes.hpp"
#include "nts/crypto.hpp"
#include "nts/tests/hex.hpp"

namespace velk_nts {
namespace {

using testing::hex;

// The text must decode to no more than the size of Key, since the copy has no bound of its own; a
// shorter text would leave zero bytes at the end.
Key key_of(std::string_view text) {
  const auto bytes = hex(text);
  Key k{};
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}

// RFC 5297 appendix A.1: deterministic use, one associated-data component.
TEST(AesSiv, Rfc5297DeterministicVector) {
  const Key key = key_of("fffefdfc fbfaf9f8 f7f6f5f4 f3f2f1f0 f0f1f2f3 f4f5f6f7 f8f9fafb fcfdfeff");
  const auto ad = hex("10111213 14151617 18191a1b 1c1d1e1f 20212223 24252627");
  const auto pt = hex("11223344 55667788 99aabbcc ddee");
  // The parts are views, so the decoded bytes they refer to must stay alive through both calls.
  const ByteView parts[] = {ad};
  const Bytes sealed = crypto::siv_seal(key, parts, pt);
  EXPECT_EQ(sealed, hex("85632d07 c6e8f37f 950acd32 0a2ecc93 40c02b96 90c4dc04 daef7f6a fe5c"));
  EXPECT_EQ(crypto::siv_open(key, parts, sealed), pt);
}

// RFC 5297 appendix A.2: nonce-based use, two associated-data components and the nonce.
TEST(AesSiv, Rfc5297NonceBasedVector) {
  const Key key = key_of("7f7e7d7c 7b7a7978 77767574 73727170 40414243 44454647 48494a4b 4c4d4e4f");
  const auto ad1 = hex(
      "00112233 44556677 8899aabb ccddeeff deaddada deaddada ffeeddcc bbaa9988 77665544 33221100");
  const auto ad2 = hex("10203040 50607080 90a0");
  const auto nonce = hex("09f91102 9d74e35b d84156c5 635688c0");
  const auto pt = hex(
      "74686973 20697320 736f6d65 20706c61 696e7465 78742074 6f20656e 63727970 74207573 696e6720 "
      "5349562d 414553");
  const auto expected = hex(
      "7bdb6e3b 432667eb 06f4d14b ff2fbd0f cb900f2f ddbe4043 26601965 c889bf17 dba77ceb 094fa663 "
      "b7a3f748 ba8af829 ea64ad54 4a272e9c 485b62a3 fd5c0d");
  // The order of the parts enters the tag; RFC 5297 puts the nonce last, after the other
  // associated data.
  const ByteView parts[] = {ad1, ad2, nonce};
  const Bytes sealed = crypto::siv_seal(key, parts, pt);
  EXPECT_EQ(sealed, expected);
  EXPECT_EQ(crypto::siv_open(key, parts, sealed), pt);
}

// Every NTS client request seals an empty plaintext; the vector comes from an independent
// implementation of AEAD_AES_SIV_CMAC_256.
TEST(AesSiv, EmptyPlaintextKnownAnswer) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const Bytes nonce(16, 0);
  const auto ad = hex("6164");  // "ad"
  const Bytes sealed = crypto::aead_seal(key, nonce, ad, {});
  // With no plaintext the output is the 16-byte tag alone.
  EXPECT_EQ(sealed, hex("5d15ff1854edc92ed3d107f9b1940985"));
  const auto opened = crypto::aead_open(key, nonce, ad, sealed);
  // A refused open gives no value, whereas this success gives a value holding zero bytes, so both
  // checks are needed.
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // The same key and inputs with a short plaintext, from the same implementation.
  EXPECT_EQ(crypto::aead_seal(key, nonce, ad, hex("68656c6c6f")),
            hex("2fb5d1c78919249bd7f454f157db0cc2c1a324c57a"));
}

TEST(AesSiv, OpenRefusesTamperingAndBadNonces) {
  const Key key = key_of("7f7e7d7c 7b7a7978 77767574 73727170 40414243 44454647 48494a4b 4c4d4e4f");
  const Bytes nonce = crypto::random_bytes(16);
  const auto ad = hex("0102030405");
  const Bytes pt = hex("000f0000 11223344 55667788 99aabbcc ddeeff00");
  const Bytes sealed = crypto::aead_seal(key, nonce, ad, pt);
  // The tag adds 16 bytes: 20 bytes of plaintext become 36, and the loop below tries 36 * 8 = 288
  // altered messages.
  ASSERT_EQ(sealed.size(), pt.size() + 16);
  ASSERT_EQ(crypto::aead_open(key, nonce, ad, sealed), pt);

  for (std::size_t i = 0; i < sealed.size() * 8; ++i) {
    Bytes bad = sealed;
    bad[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(crypto::aead_open(key, nonce, ad, bad)) << "bit " << i;
  }
  Bytes bad_ad = ad;
  bad_ad[0] ^= 1;
  EXPECT_FALSE(crypto::aead_open(key, nonce, bad_ad, sealed));
  Bytes bad_nonce = nonce;
  bad_nonce[15] ^= 0x80;
  EXPECT_FALSE(crypto::aead_open(key, bad_nonce, ad, sealed));
  // These two cover lengths instead of contents: a nonce of 12 bytes where 16 are expected, and a
  // message of 15 bytes, too short to hold even the tag.
  EXPECT_FALSE(crypto::aead_open(key, ByteView(nonce).first(12), ad, sealed));
  EXPECT_FALSE(crypto::aead_open(key, nonce, ad, ByteView(sealed).first(15)));
  Key other = key;
  // Byte 31 lies in the second half of the key, which SIV uses for encryption and not for the tag.
  // The wrong key yields a wrong plaintext, and the tag computed over that no longer matches.
  other[31] ^= 1;
  EXPECT_FALSE(crypto::aead_open(other, nonce, ad, sealed));
}

// The library fallback (used where the processor has no AES instructions) against the RFC 5297
// vector and against the hardware path on every plaintext and associated-data length up to five
// blocks, so both block functions, the CMAC padding cases and CTR tails agree.
TEST(AesSiv, FallbackAndHardwareAgree) {
  // Restores the hardware path on every exit, including a failed ASSERT in the loop.
  struct Restore {
    ~Restore() { crypto::Aes128::use_hardware(true); }
  } restore;
  const Key key = key_of("7f7e7d7c 7b7a7978 77767574 73727170 40414243 44454647 48494a4b 4c4d4e4f");
  const auto ad = hex("10203040 50607080 90a0");
  const auto nonce = hex("09f91102 9d74e35b d84156c5 635688c0");
  const auto pt = hex("74686973 20697320 736f6d65 20706c61 696e7465 78742074 6f20656e 63727970");
  crypto::Aes128::use_hardware(false);
  const Bytes soft = crypto::aead_seal(key, nonce, ad, pt);
  crypto::Aes128::use_hardware(true);
  EXPECT_EQ(crypto::aead_seal(key, nonce, ad, pt), soft);

  Bytes data(80);
  // The factor 37 is odd, so the 80 bytes are all different modulo 256 and a misplaced block or
  // byte shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::size_t n = 0; n <= data.size(); ++n) {
    // One buffer is cut at n, so the two lengths vary in opposite directions: n = 17 gives 17
    // bytes of text and 63 of associated data, n = 0 gives no text and 80.
    const ByteView text = ByteView(data).first(n);
    const ByteView assoc = ByteView(data).last(data.size() - n);
    crypto::Aes128::use_hardware(false);
    const Bytes a = crypto::aead_seal(key, nonce, assoc, text);
    crypto::Aes128::use_hardware(true);
    const Bytes b = crypto::aead_seal(key, nonce, assoc, text);
    ASSERT_EQ(a, b) << "length " << n;
    // Opens with the fallback what the hardware path sealed, so decryption is compared as well.
    crypto::Aes128::use_hardware(false);
    const auto opened = crypto::aead_open(key, nonce, assoc, b);
    ASSERT_TRUE(opened) << "length " << n;
    EXPECT_EQ(Bytes(text.begin(), text.end()), *opened);
  }
}

TEST(Random, DrawsFreshBytes) {
  const Bytes a = crypto::random_bytes(32);
  const Bytes b = crypto::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 2^-256, so equality means the source
  // repeated itself.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velk_nts
