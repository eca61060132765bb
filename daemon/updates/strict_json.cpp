/*
 * Parses JSON text through the library's event interface and rejects what its usual reader would
 * let pass. parse_checked refuses a byte-order mark, then lets Builder assemble the value event by
 * event; a handler that returns false ends the parse. The failure is then sorted into a syntax
 * error, which has a byte offset, or a refusal by Builder, which has none. parse is the same
 * reader reduced to the message.
 */
#include "daemon/updates/strict_json.hpp"

#include <fmt/format.h>

#include <vector>

namespace velkd::update::strict_json {

namespace {

using json = nlohmann::json;
constexpr std::size_t kMaxDepth = 128;

// Builds the value like the library's own reader, refusing duplicate members and deep nesting.
class Builder final : public nlohmann::json_sax<json> {
public:
  json root;
  std::string error;
  bool syntax_error = false;
  bool duplicate = false;
  std::size_t error_byte = 0;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(json::object()); }
  // Each member is stored before the next key arrives, so looking in the innermost object is
  // enough. The same name in a nested object is no duplicate.
  bool key(string_t& k) override {
    json& object = *stack_.back();
    if (object.contains(k)) {
      duplicate = true;
      return fail(fmt::format("duplicate field `{}`", k));
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error = true;
    error_byte = byte;
    error = e.what();
    return false;
  }

private:
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  // Puts a value where the parse stands: at the root, at the end of the open array, or under the
  // last key. The returned address lets open descend into the new container.
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    // key_ can be a single string because it is used here before a nested object can overwrite it.
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json value) {
    // With 127 containers open, 127 + 1 reaches the limit, so the 128th is refused. Scalars aren't
    // counted.
    if (stack_.size() + 1 >= kMaxDepth) return fail("recursion limit exceeded");
    stack_.push_back(place(std::move(value)));
    return true;
  }
  // The open containers, outermost first. The pointers stay valid because only the innermost one
  // grows; its parent gets no new element until it is closed.
  std::vector<json*> stack_;
  std::string key_;
};

// The library's message without its "[json.exception.parse_error.101] parse error at line 1,
// column 2: " lead-in.
std::string syntax_reason(const std::string& what) {
  // Cuts at the first ": " only, since the reason may contain more of them. A message without one
  // is kept whole.
  const auto colon = what.find(": ");
  std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
  return reason;
}

}  // namespace

std::string position(std::string_view text, std::size_t offset) {
  // Offsets past the end are clamped, so an error at the end of input points just behind the last
  // byte.
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::expected<json, ParseFailure> parse_checked(std::string_view text) {
  // The library skips a byte-order mark by itself; these texts must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(
        ParseFailure{false, "expected value at " + position(text, 0), "expected value"});
  }
  Builder builder;
  // Strict mode makes anything but white space after the value a syntax error.
  const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                  /*strict=*/true);
  if (ok) return std::move(builder.root);
  if (builder.syntax_error) {
    // The library counts the failing byte from 1; show the position of that byte.
    const std::size_t at = builder.error_byte == 0 ? 0 : builder.error_byte - 1;
    std::string reason = syntax_reason(builder.error);
    std::string message = reason + " at " + position(text, at);
    return std::unexpected(ParseFailure{false, std::move(message), std::move(reason)});
  }
  return std::unexpected(ParseFailure{
      builder.duplicate, builder.error + " at " + position(text, text.size()), builder.error});
}

std::expected<json, std::string> parse(std::string_view text) {
  auto parsed = parse_checked(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  return std::move(*parsed);
}

std::string type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
      // dump adds the quotes and escapes, so a string appears in the message as it would in JSON.
      return fmt::format("string {}", value.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

}  // namespace velkd::update::strict_json
