/*
 * Reads an unsigned decimal digit by digit, telling apart empty text, a bad character and a number
 * past the limit.
 */
#include "runtime/decimal.hpp"

namespace velk_runtime {

std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  // Scanning goes on after an overflow, so a later bad character is still reported as such.
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // With max 255, after 25 a 5 passes (25 > 25 is false) and a 6 doesn't (25 > 24).
    if (!too_large && value > (max - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

}  // namespace velk_runtime
