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
// "line L column C" of the byte at `offset` (1-based, columns counted in bytes).
std::string position(std::string_view text, std::size_t offset);

// The JSON type as the readers' messages name it ("a string", "an integer", "null", ...).
std::string type_name(const nlohmann::json& value);

}  // namespace velkd::update::strict_json
