/*
 * Turns a clock reading and an offset into a range-checked step target, and UTF-8 text into the
 * zero-terminated UTF-16 that wide system calls take; neither function keeps state.
 */
#include "platform/clock.hpp"

#include <limits>

namespace velk_platform {

std::optional<std::int64_t> step_target(std::int64_t now, std::int64_t delta) noexcept {
  std::int64_t sum;
  // Saturation keeps the sign, so an overflow downwards still fails the check below. From now =
  // 100, a delta of -100 gives 0 and passes; -101 gives nothing.
  if (__builtin_add_overflow(now, delta, &sum)) {
    sum = delta > 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  if (sum < 0) return std::nullopt;
  return sum;
}

std::u16string to_wide_nul(std::string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // A stray or cut-off lead byte keeps these defaults: one U+FFFD, one byte consumed.
    std::uint32_t cp = 0xfffd;
    std::size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xe0) == 0xc0 && i + 1 < text.size()) {
      cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
      n = 2;
    } else if ((c & 0xf0) == 0xe0 && i + 2 < text.size()) {
      cp = ((c & 0x0fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3fu);
      n = 3;
    } else if ((c & 0xf8) == 0xf0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3fu) << 6) |
           (static_cast<unsigned char>(text[i + 3]) & 0x3fu);
      n = 4;
    }
    // Needs a surrogate pair: U+1F600 leaves 0xf600, giving 0xd83d then 0xde00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  out.push_back(u'\0');
  return out;
}

}  // namespace velk_platform
