// A lexical pre-scan of the TOML text before the reader sees it. It refuses
// - over-long dotted keys and table headers: each part of a key chain costs the TOML reader stack
//   depth, so chains longer than any configuration needs are refused;
// - non-ASCII characters outside strings and comments, which TOML never allows there, with a
//   message that names the character.

#include <fmt/format.h>

#include "config/toml_node.hpp"

namespace velk_config::detail {

namespace {

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-';
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

// Skips the string that starts at `i` (at its opening quote); returns the index after it.
// Unterminated single-line strings end at the line's end, as the reader will refuse them.
std::size_t skip_string(std::string_view s, std::size_t i) {
  const char q = s[i];
  const bool basic = q == '"';
  if (s.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
    std::size_t j = i + 3;
    while (j < s.size()) {
      if (basic && s[j] == '\\') {
        j += 2;
        continue;
      }
      if (s[j] == q && s.substr(j, 3) == s.substr(i, 3)) {
        j += 3;
        // Up to two more quotes belong to the content.
        for (int k = 0; k < 2 && j < s.size() && s[j] == q; ++k) ++j;
        return j;
      }
      ++j;
    }
    return s.size();
  }
  std::size_t j = i + 1;
  while (j < s.size() && s[j] != '\n') {
    if (basic && s[j] == '\\') {
      j += 2;
      continue;
    }
    if (s[j] == q) return j + 1;
    ++j;
  }
  return std::min(j, s.size());
}

}  // namespace

std::optional<TomlError> check_key_chains(std::string_view s) {
  std::size_t parts = 0;
  std::size_t chain_start = 0;
  bool after_segment = false;
  bool after_dot = false;
  auto reset = [&] {
    parts = 0;
    after_segment = false;
    after_dot = false;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      reset();
      continue;
    }
    if (c == '.') {
      if (after_segment) {
        after_segment = false;
        after_dot = true;
      } else {
        reset();
      }
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(c)), s.size() - i);
      return TomlError(
          fmt::format("unexpected character '{}' (only strings and comments may hold non-ASCII "
                      "text)",
                      s.substr(i, n)),
          TextSpan{i, i + n});
    }
    std::size_t end = i;
    if (c == '"' || c == '\'') {
      end = skip_string(s, i);
    } else if (is_bare(c)) {
      while (end < s.size() && is_bare(s[end])) ++end;
    } else {
      reset();
      ++i;
      continue;
    }
    if (after_dot) {
      ++parts;
    } else {
      parts = 1;
      chain_start = i;
    }
    after_dot = false;
    after_segment = true;
    if (parts > kMaxKeyParts) {
      return TomlError(fmt::format("dotted key has more than {} parts", kMaxKeyParts),
                       TextSpan{chain_start, end});
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace velk_config::detail
