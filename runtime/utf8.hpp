#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF; the one decoder,
// checker and encoder every reader of outside text uses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk_runtime {

// The code point that starts at s[i] (i < s.size()). When the bytes there are not well-formed,
// `ok` is false and `len` is the length of their longest start that could still have been well
// formed (at least 1), so a reader that replaces bad input with U+FFFD replaces each bad part once.
struct Utf8Unit {
  char32_t cp = 0;
  std::size_t len = 1;
  bool ok = false;
};
Utf8Unit decode_utf8_at(std::string_view s, std::size_t i) noexcept;

// The offset of the first byte that does not start a well-formed sequence, or nothing.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) noexcept;
inline bool valid_utf8(std::string_view s) noexcept { return !invalid_utf8_at(s); }
inline bool valid_utf8(std::span<const std::uint8_t> s) noexcept {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// Appends the UTF-8 form of a code point (which the caller has checked is a scalar value).
void append_utf8(std::string& out, char32_t cp);

// Whether the code point has the Unicode White_Space property.
bool unicode_white_space(char32_t c) noexcept;
// `s` without leading and trailing Unicode white space. Malformed bytes count as text.
std::string_view trim_unicode(std::string_view s) noexcept;

}  // namespace velk_runtime
