#pragma once
// A strict JSON reader for the update files: one value with only white space after it, no
// byte-order mark, no member given twice, fewer than 128 nested arrays or objects.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velkd::update::strict_json {

// The value, or the reader's message ending with " at line L column C".
std::expected<nlohmann::json, std::string> parse(std::string_view text);

// Why a text was refused: `duplicate` when a member was given twice (the text is JSON, but not a
// record anyone can read one meaning from), else a syntax fault, a byte-order mark or too deep
// nesting. The dashboard's JSON bodies are read this way too.
struct ParseFailure {
  bool duplicate = false;
  std::string message;  // the reason, " at ", and the position
  std::string reason;   // the reason alone
};
std::expected<nlohmann::json, ParseFailure> parse_checked(std::string_view text);
// "line L column C" of the byte at `offset` (1-based, columns counted in bytes).
std::string position(std::string_view text, std::size_t offset);

// The JSON type as the readers' messages name it ("a string", "an integer", "null", ...).
std::string type_name(const nlohmann::json& value);

}  // namespace velkd::update::strict_json
