/*
 * Decodes UTF-8 one sequence at a time and encodes code points back into bytes. The checker and
 * the trimmer step by the length the decoder reports, which is at least 1 even for malformed
 * bytes, so their loops end. Trimming returns a view into its argument, which must outlive the
 * result.
 */
#include "runtime/utf8.hpp"

namespace velk_runtime {

Utf8Unit decode_utf8_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // The allowed range of the second byte excludes overlong forms, surrogates and values above
  // U+10FFFF; later bytes are any continuation byte.
  std::size_t need = 0;
  // These limits apply to the second byte alone: E0 80 fails since 80 is below A0, giving length
  // 1.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // A text that ends in E2 82 stops here with length 2, both bytes having been accepted.
    if (i + len >= s.size()) return {0, len, false};
    const auto b = static_cast<unsigned char>(s[i + len]);
    if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) return {0, len, false};
    // Each later byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

std::optional<std::size_t> invalid_utf8_at(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Unit u = decode_utf8_at(s, i);
    if (!u.ok) return i;
    i += u.len;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, 0xE9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Unit u = decode_utf8_at(s, begin);
    if (!u.ok || !unicode_white_space(u.cp)) break;
    begin += u.len;
  }
  // Walk forward from `begin` and remember where the last character that is not white space ends.
  std::size_t end = begin;
  // White space inside the text moves only `i`: for " a b ", `end` goes 1, 2, 4 and the result is
  // "a b". If all was white space, the loop is skipped and the view is empty.
  for (std::size_t i = begin; i < s.size();) {
    const Utf8Unit u = decode_utf8_at(s, i);
    i += u.len;
    if (!u.ok || !unicode_white_space(u.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velk_runtime
