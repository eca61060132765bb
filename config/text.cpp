/*
 * Renders floats and strings as readable text and counts code points. The functions share no
 * state. The two that take UTF-8 walk it with decode_utf8_at, moving on by the decoded length or,
 * on a malformed byte, by one, so bad input cannot stall the loop.
 */
#include "config/text.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/utf8.hpp"

namespace velk_config {

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const velk_runtime::Utf8Unit u = velk_runtime::decode_utf8_at(s, i);
    i += u.ok ? u.len : 1;
  }
  return n;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // fmt's plain "{}" gives the shortest digits that read back as `v`, possibly with an exponent.
  std::string s = fmt::format("{}", v);
  // The sign is set aside so that the digit handling below sees only the magnitude; -0.0 keeps its
  // sign this way.
  std::string sign;
  if (!s.empty() && s.front() == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const std::size_t e = s.find('e');
  if (e != std::string::npos) {
    const int exp = std::atoi(s.c_str() + e + 1);
    std::string mantissa = s.substr(0, e);
    std::string digits;
    int point = 0;  // digits before the decimal point in `mantissa`
    const std::size_t dot = mantissa.find('.');
    if (dot == std::string::npos) {
      digits = mantissa;
      point = static_cast<int>(mantissa.size());
    } else {
      digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
      point = static_cast<int>(dot);
    }
    // The exponent moves the decimal point within the bare digits. For 1.5e-07, digits is "15" and
    // point goes from 1 to -6, which gives "0." with six zeros and then 15. For 1e+20, point
    // becomes 21, so twenty zeros follow the 1.
    point += exp;
    if (point <= 0) {
      s = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      s = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      s = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
    }
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return sign + s;
}

std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const velk_runtime::Utf8Unit d = velk_runtime::decode_utf8_at(s, i);
    // Only the offending byte is written, as two hex digits, and decoding resumes at the next
    // byte.
    if (!d.ok) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char32_t c = d.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(i, d.len));
        }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace velk_config
