// The one place that includes the TOML reader library (toml++, header-only, without
// exceptions). It parses the text and copies the document into our own nodes, restoring file
// order (toml++ keeps table entries sorted by key) from each key's position.

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 0
// Arrays and inline tables nested deeper than any configuration needs are refused by the parser
// (see kMaxNesting): deep nesting would otherwise recurse without bound.
#define TOML_MAX_NESTED_VALUES 16
// The reader's internal assertions are off in every build: one of them (in its key parser) fails
// on a malformed table header such as "[[\\x]]", which must end in a parse error, not an abort.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include <algorithm>

#include "config/toml_node.hpp"

namespace velk_config::detail {

static_assert(TOML_MAX_NESTED_VALUES == kMaxNesting);

namespace {

// Turns the reader's line/column positions (from 1, columns in code points) into byte offsets.
class Positions {
public:
  explicit Positions(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') starts_.push_back(i + 1);
    }
  }

  std::size_t offset(const toml::source_position& p) const {
    if (p.line == 0) return 0;
    if (p.line > starts_.size()) return text_.size();
    std::size_t at = starts_[p.line - 1];
    for (toml::source_index col = 1; col < p.column; ++col) {
      if (at >= text_.size() || text_[at] == '\n') {
        // Past the end of the line: count the rest as single characters.
        return at + (p.column - col);
      }
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xc0) == 0x80) ++at;
    }
    return at;
  }

  std::optional<TextSpan> span(const toml::source_region& r) const {
    if (r.begin.line == 0) return std::nullopt;
    const std::size_t begin = offset(r.begin);
    const std::size_t end = r.end.line == 0 ? begin : std::max(begin, offset(r.end));
    return TextSpan{begin, end};
  }

private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

TomlNode convert(const toml::node& n, const Positions& pos) {
  TomlNode out;
  out.span = pos.span(n.source());
  switch (n.type()) {
    case toml::node_type::table: {
      out.kind = TomlNode::Kind::Table;
      const auto& t = *n.as_table();
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      entries.reserve(t.size());
      for (auto&& [k, v] : t) entries.emplace_back(&k, &v);
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
      });
      out.entries.reserve(entries.size());
      for (const auto& [k, v] : entries) {
        out.entries.push_back(
            TomlEntry{std::string(k->str()), pos.span(k->source()), convert(*v, pos)});
      }
      break;
    }
    case toml::node_type::array: {
      out.kind = TomlNode::Kind::Array;
      const auto& a = *n.as_array();
      out.items.reserve(a.size());
      for (const auto& e : a) out.items.push_back(convert(e, pos));
      // Tables of a [[header]] array are not inline; tables inside brackets always are.
      if (!a.empty() && a.front().is_table() && !a.front().as_table()->is_inline()) {
        out.array_of_tables = true;
        out.span.reset();
      }
      break;
    }
    case toml::node_type::string:
      out.kind = TomlNode::Kind::String;
      out.string = n.as_string()->get();
      break;
    case toml::node_type::integer:
      out.kind = TomlNode::Kind::Integer;
      out.integer = n.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.kind = TomlNode::Kind::Float;
      out.floating = n.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = TomlNode::Kind::Boolean;
      out.boolean = n.as_boolean()->get();
      break;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none:
      out.kind = TomlNode::Kind::Datetime;
      break;
  }
  return out;
}

}  // namespace

std::expected<TomlNode, TomlError> parse_toml(std::string_view text) {
  if (auto e = check_key_chains(text)) return std::unexpected(std::move(*e));
  const Positions pos(text);
  toml::parse_result result = toml::parse(text);
  if (!result) {
    const toml::parse_error& err = result.error();
    const std::size_t at = err.source().begin.line == 0 ? text.size() : pos.offset(err.source().begin);
    return std::unexpected(TomlError(std::string(err.description()), TextSpan{at, at}));
  }
  return convert(result.table(), pos);
}

}  // namespace velk_config::detail
