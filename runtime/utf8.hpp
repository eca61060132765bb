#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF; the one checker and
// encoder every reader of outside text uses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk_runtime {

// The offset of the first byte that does not start a well-formed sequence, or nothing.
std::optional<std::size_t> invalid_utf8_at(std::string_view s) noexcept;
inline bool valid_utf8(std::string_view s) noexcept { return !invalid_utf8_at(s); }
inline bool valid_utf8(std::span<const std::uint8_t> s) noexcept {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// Appends the UTF-8 form of a code point (which the caller has checked is a scalar value).
void append_utf8(std::string& out, char32_t cp);

}  // namespace velk_runtime
