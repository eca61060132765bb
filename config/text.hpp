#pragma once
// Text helpers of the configuration reader (internal to velk_config).

#include <cstddef>
#include <string>
#include <string_view>

namespace velk_config {

// A 64-bit float in plain decimal notation with its shortest round-trip digits and never an
// exponent; finite values always show a decimal point ("8.0", "0.0001", "-0.0"); the
// non-finite ones are "inf", "-inf" and "NaN".
std::string float_text(double v);

// The text in double quotes, with quotes, backslashes and control characters escaped
// ("\"", "\\", "\n", "\r", "\t", "\0", others as "\u{1b}").
std::string quoted_text(std::string_view s);

// The number of code points in well-formed UTF-8 text (malformed bytes count one each).
std::size_t code_points(std::string_view s);

}  // namespace velk_config
