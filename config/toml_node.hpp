#pragma once
// The parsed TOML document as the decoder sees it (internal to velk_config): every table keeps
// its entries in file order and every node its byte range in the text. Built by the TOML reader
// wrapper; nothing here depends on the reader library.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"

namespace velk_config::detail {

struct TomlEntry;

struct TomlNode {
  enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };

  Kind kind = Kind::Table;
  // Where the value stands in the text; none for an array of tables (its key then stands for
  // it, as for a table made implicitly).
  std::optional<TextSpan> span;
  std::string string;
  std::int64_t integer = 0;
  double floating = 0;
  bool boolean = false;
  // An array written as [[header]] tables, not in brackets.
  bool array_of_tables = false;
  std::vector<TomlNode> items;     // Array
  std::vector<TomlEntry> entries;  // Table, in file order
};

struct TomlEntry {
  std::string key;
  std::optional<TextSpan> key_span;
  TomlNode value;
};

// The longest dotted key (in segments) and the deepest nesting of arrays and inline tables the
// reader accepts: deeper documents are refused with a parse error instead of risking the
// reader's stack.
inline constexpr std::size_t kMaxKeyParts = 16;
inline constexpr std::size_t kMaxNesting = 16;

// Parses TOML text (without byte-order mark) into its root table. The error carries no text.
std::expected<TomlNode, TomlError> parse_toml(std::string_view text);

// Refuses dotted keys and table headers of more than kMaxKeyParts parts (scanned lexically).
std::optional<TomlError> check_key_chains(std::string_view text);

}  // namespace velk_config::detail
