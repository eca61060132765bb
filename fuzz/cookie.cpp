// NTS cookies (with a fixed set of cookie keys): only a cookie this server sealed opens, and it
// opens to the keys sealed in it; sealing any keys and opening gives them back, and a cookie
// with any single bit changed no longer opens.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fixtures.hpp"
#include "nts/cookie.hpp"

using velk_nts::ByteView;
using velk_nts::Key;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const auto& keys = velk_fuzz::cookie_keys();

  // The only cookies sealed under these keys (the seeds) carry the association keys.
  const auto opened = velk_nts::open_cookie(keys, input);
  if (opened) {
    VELK_FUZZ_CHECK(size == velk_nts::kCookieSize);
    VELK_FUZZ_CHECK(*opened == velk_fuzz::association_keys());
  }

  // Keys taken from the input survive sealing and opening; a flipped bit is refused.
  if (size < 2 * sizeof(Key) + 2) return 0;
  velk_nts::NtsKeys chosen;
  std::copy_n(data, chosen.c2s.size(), chosen.c2s.begin());
  std::copy_n(data + chosen.c2s.size(), chosen.s2c.size(), chosen.s2c.begin());
  velk_nts::Cookie cookie = velk_nts::seal_cookie(keys, chosen.c2s, chosen.s2c);
  const auto back = velk_nts::open_cookie(keys, cookie);
  VELK_FUZZ_CHECK(back && *back == chosen);

  const std::size_t at = (std::size_t{data[64]} << 8 | data[65]) % (velk_nts::kCookieSize * 8);
  cookie[at / 8] ^= static_cast<std::uint8_t>(1u << (at % 8));
  VELK_FUZZ_CHECK(!velk_nts::open_cookie(keys, cookie));
  // Nor does one cut short.
  VELK_FUZZ_CHECK(!velk_nts::open_cookie(keys, ByteView(cookie).first(velk_nts::kCookieSize - 1)));
  return 0;
}
