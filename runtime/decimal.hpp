#pragma once
// Unsigned decimal numbers as the command lines read them, strictly: one optional leading '+',
// then the digits 0-9 only, so "010" is ten and "-1", "0x10" and "1.5" are refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velk_runtime {

// The number in `text`, at most `max`. The errors are "cannot parse integer from empty string",
// "invalid digit found in string" and "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace velk_runtime
