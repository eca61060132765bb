// The file `users.json`: its strict reader and its writer.
//
// The reader decodes the text in one pass, so every fault is told with the line and column at
// which it was found: white space is space, tab, line feed and carriage return only (a
// byte-order mark is a fault), unknown members are skipped, a missing, repeated or mistyped
// member is a fault, and so is anything after the value. A record may also be written as an
// array of its member values in order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/dashboard/auth.hpp"
#include "runtime/text.hpp"
#include "runtime/utf8.hpp"

namespace velkd::dashboard::auth {
namespace {

// Nesting is counted from the outer record at 0. skip_value refuses an opening bracket at depth
// 128 or more, which bounds its recursion, and so the stack, on hostile or broken input; a scalar
// at that depth still passes.
constexpr int kMaxDepth = 128;

// The text already holds line and column, fixed at the moment of the fault, so callers pass it up
// unchanged.
struct Fault {
  std::string message;
};

// A forward-only cursor over text it does not own, so the text must outlive it. A method that
// returns a fault leaves the position where it stopped, so reading can't resume after one. Most
// value readers skip white space in front of themselves, not behind.
class Reader {
public:
  explicit Reader(std::string_view text) : s_(text) {}

  // "{message} at line L column C" for the position reached so far.
  Fault fault(std::string_view message) const { return fault_at(message, pos_); }
  Fault fault_at(std::string_view message, std::size_t at) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return {fmt::format("{} at line {} column {}", message, line, at - line_start)};
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // Unchecked: the caller must have ruled out at_end() first.
  char peek() const { return s_[pos_]; }
  void bump() { ++pos_; }

  std::optional<Fault> expect_end() {
    skip_ws();
    if (!at_end()) {
      // Stepping over the stray byte makes the reported column that byte's own.
      ++pos_;
      return fault("trailing characters");
    }
    return std::nullopt;
  }

  // A string starting at the opening quote.
  std::optional<Fault> string(std::string& out) {
    ++pos_;  // the quote
    out.clear();
    for (;;) {
      if (at_end()) return fault("EOF while parsing a string");
      // Unsigned, because where char is signed a UTF-8 byte of 0x80 or more would be negative and
      // pass for a control character below.
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return std::nullopt;
      if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        // Bytes of multi-byte characters pass through one by one; parse_users has checked the
        // whole text as UTF-8 beforehand.
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (at_end()) return fault("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (auto f = hex4(cp)) return f;
          // The second half of a surrogate pair can't stand first, and on its own it is no
          // character.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              return fault("unexpected end of hex escape");
            }
            pos_ += 2;
            std::uint32_t low = 0;
            if (auto f = hex4(low)) return f;
            if (low < 0xDC00 || low > 0xDFFF) return fault("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          velk_runtime::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fault("invalid escape");
      }
    }
  }

  // Any value, skipped; `what` receives its description for a type error.
  std::optional<Fault> skip_value(int depth, std::string* what = nullptr) {
    skip_ws();
    if (at_end()) return fault("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      // A skipped string is still decoded in full, so a bad escape in an unknown member is a fault
      // too.
      std::string text;
      if (auto f = string(text)) return f;
      // Dumping through the JSON library quotes and escapes the text again, so control characters
      // can't reach the message raw.
      if (what) *what = fmt::format("string {}", nlohmann::json(text).dump(-1, ' ', false,
                                                               nlohmann::json::error_handler_t::replace));
      return std::nullopt;
    }
    if (c == '{' || c == '[') {
      // Tested before the bracket's content is read, so the recursion below can't go past the
      // limit.
      if (depth >= kMaxDepth) {
        bump();
        return fault("recursion limit exceeded");
      }
      // Set only for the outermost container: the recursive call passes no `what`, so inner values
      // can't overwrite it.
      if (what) *what = c == '{' ? "map" : "sequence";
      const char close = c == '{' ? '}' : ']';
      bump();
      skip_ws();
      // The empty container is settled before the loop, since inside it a closing bracket is
      // accepted only after an element.
      if (!at_end() && peek() == close) {
        bump();
        return std::nullopt;
      }
      for (;;) {
        if (c == '{') {
          skip_ws();
          if (at_end()) return fault("EOF while parsing an object");
          if (peek() != '"') return fault("key must be a string");
          std::string key;
          if (auto f = string(key)) return f;
          if (auto f = colon()) return f;
        }
        if (auto f = skip_value(depth + 1)) return f;
        skip_ws();
        if (at_end()) return fault(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        const char n = peek();
        // Consumed before it is judged, so a fault names the column of the offending byte.
        bump();
        if (n == close) return std::nullopt;
        if (n != ',') return fault(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
        skip_ws();
        if (!at_end() && peek() == close) {
          bump();
          return fault("trailing comma");
        }
      }
    }
    // Only the prefix is matched: "truest" is taken as true, and the leftover "st" is refused by
    // whoever looks for a comma, a close or the end of the text.
    if (literal("true")) {
      if (what) *what = "boolean `true`";
      return std::nullopt;
    }
    if (literal("false")) {
      if (what) *what = "boolean `false`";
      return std::nullopt;
    }
    if (literal("null")) {
      if (what) *what = "null";
      return std::nullopt;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(what);
    bump();
    return fault("expected value");
  }

  // White space before the colon is skipped here, white space after it by the reader of the value.
  std::optional<Fault> colon() {
    skip_ws();
    if (at_end()) return fault("EOF while parsing an object");
    if (peek() != ':') {
      bump();
      return fault("expected `:`");
    }
    bump();
    return std::nullopt;
  }

  // After an element: true when the container goes on, false at its close.
  std::expected<bool, Fault> next_or_close(char close) {
    skip_ws();
    if (at_end()) {
      return std::unexpected(
          fault(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list"));
    }
    const char n = peek();
    bump();
    if (n == close) return false;
    if (n != ',') {
      return std::unexpected(fault(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`"));
    }
    skip_ws();
    // A comma that ends the text is not caught here: the result is true and the reader of the next
    // element reports the end of input.
    if (!at_end() && peek() == close) {
      bump();
      return std::unexpected(fault("trailing comma"));
    }
    return true;
  }

  std::size_t pos() const { return pos_; }

private:
  // Moves on only when the whole word matches. substr cuts at the end of the text, so a shortened
  // word such as "tru" just compares unequal.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // Checks the grammar without computing a value, so no number is too large. The caller has seen a
  // minus or a digit at the current position.
  std::optional<Fault> number(std::string* what) {
    const std::size_t start = pos_;
    bool integer = true;
    if (peek() == '-') bump();
    auto digits = [&] {
      std::size_t n = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        bump();
        ++n;
      }
      return n;
    };
    if (at_end()) return fault("EOF while parsing a value");
    // A leading zero stands alone: "012" is read as 0, and the "12" left over then fails as a
    // missing comma or close.
    if (peek() == '0') {
      bump();
    } else if (digits() == 0) {
      return fault("invalid number");
    }
    if (!at_end() && peek() == '.') {
      // A fraction or an exponent alone makes the number floating point in messages, so 1e3 is not
      // called an integer.
      integer = false;
      bump();
      if (digits() == 0) return fault("invalid number");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (digits() == 0) return fault("invalid number");
    }
    if (what) {
      *what = fmt::format("{} `{}`", integer ? "integer" : "floating point",
                          s_.substr(start, pos_ - start));
    }
    return std::nullopt;
  }

  // Exactly four digits, most significant first: "0041" runs through 0, 0, 4 and 4 * 16 + 1 = 65.
  // A closing quote among them is an invalid escape.
  std::optional<Fault> hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fault("EOF while parsing a string");
      const int v = velk_runtime::hex_value(s_[pos_++]);
      if (v < 0) return fault("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

using Decoded = std::expected<void, Fault>;

// A string member value.
Decoded string_value(Reader& r, std::string& out) {
  r.skip_ws();
  if (!r.at_end() && r.peek() == '"') {
    if (auto f = r.string(out)) return std::unexpected(*f);
    return {};
  }
  std::string what;
  // The wrong value is read to its end to describe it, so 5 gives "invalid type: integer `5`,
  // expected a string". A syntax fault inside that value is reported instead of the type.
  if (auto f = r.skip_value(1, &what)) return std::unexpected(*f);
  return std::unexpected(r.fault(fmt::format("invalid type: {}, expected a string", what)));
}

// A record of string members in order, as an object or as an array of its values.
template <class Member>
Decoded record(Reader& r, std::string_view name, const std::vector<std::string_view>& fields,
               std::vector<std::string>& values, int depth, Member member) {
  r.skip_ws();
  if (r.at_end()) return std::unexpected(r.fault("EOF while parsing a value"));
  const char open = r.peek();
  // One slot per field before any member is read, because `member` writes by index.
  values.assign(fields.size(), {});
  if (open == '[') {
    r.bump();
    r.skip_ws();
    std::size_t n = 0;
    // An empty array leaves n at 0 and is judged by the length check below.
    if (!r.at_end() && r.peek() == ']') {
      r.bump();
    } else {
      for (;;) {
        // With two fields, a third element is refused here before it is read, which also keeps the
        // index given to `member` in range.
        if (n >= fields.size()) {
          return std::unexpected(
              r.fault(fmt::format("invalid length, expected fewer elements in {}", name)));
        }
        if (auto d = member(r, n, values, depth + 1); !d) return d;
        ++n;
        auto more = r.next_or_close(']');
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    if (n < fields.size()) {
      return std::unexpected(r.fault(fmt::format("invalid length {}, expected {} with {} elements",
                                                 n, name, fields.size())));
    }
    return {};
  }
  if (open != '{') {
    std::string what;
    if (auto f = r.skip_value(depth, &what)) return std::unexpected(*f);
    return std::unexpected(r.fault(fmt::format("invalid type: {}, expected {}", what, name)));
  }
  r.bump();
  // Kept apart from the values because an empty string is a valid value and can't mark a missing
  // member.
  std::vector<bool> seen(fields.size(), false);
  r.skip_ws();
  bool empty = !r.at_end() && r.peek() == '}';
  if (empty) r.bump();
  while (!empty) {
    r.skip_ws();
    if (r.at_end()) return std::unexpected(r.fault("EOF while parsing an object"));
    if (r.peek() != '"') {
      r.bump();
      return std::unexpected(r.fault("key must be a string"));
    }
    std::string key;
    if (auto f = r.string(key)) return std::unexpected(*f);
    if (auto f = r.colon()) return std::unexpected(*f);
    std::size_t index = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == key) index = i;
    }
    if (index < fields.size()) {
      // Only known names are tracked; an unknown member may be repeated freely.
      if (seen[index]) {
        return std::unexpected(r.fault(fmt::format("duplicate field `{}`", key)));
      }
      seen[index] = true;
      if (auto d = member(r, index, values, depth + 1); !d) return d;
    } else if (auto f = r.skip_value(depth + 1)) {
      return std::unexpected(*f);
    }
    auto more = r.next_or_close('}');
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  // Can be judged only after the closing brace, as members may come in any sequence. The first
  // absent one in `fields` order is named.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return std::unexpected(r.fault(fmt::format("missing field `{}`", fields[i])));
  }
  return {};
}

// `out` is written only once the whole record has been read, so a fault leaves it as it was. The
// order of `fields` fixes both the array form and the indexes used below.
Decoded user_record(Reader& r, UserRecord& out, int depth) {
  static const std::vector<std::string_view> fields = {"username", "password_hash"};
  std::vector<std::string> values;
  auto member = [](Reader& rd, std::size_t i, std::vector<std::string>& v, int) -> Decoded {
    return string_value(rd, v[i]);
  };
  if (auto d = record(r, "struct UserRecord", fields, values, depth, member); !d) return d;
  out.username = std::move(values[0]);
  out.password_hash = std::move(values[1]);
  return {};
}

// The `users` member: a sequence of records.
Decoded users_list(Reader& r, std::vector<UserRecord>& users, int depth) {
  r.skip_ws();
  if (r.at_end()) return std::unexpected(r.fault("EOF while parsing a value"));
  if (r.peek() != '[') {
    std::string what;
    if (auto f = r.skip_value(depth, &what)) return std::unexpected(*f);
    return std::unexpected(r.fault(fmt::format("invalid type: {}, expected a sequence", what)));
  }
  r.bump();
  users.clear();
  r.skip_ws();
  if (!r.at_end() && r.peek() == ']') {
    r.bump();
    return {};
  }
  // Records read before a fault stay in `users`; parse_users drops them by returning only the
  // error.
  for (;;) {
    UserRecord rec;
    if (auto d = user_record(r, rec, depth + 1); !d) return d;
    users.push_back(std::move(rec));
    auto more = r.next_or_close(']');
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

}  // namespace

// Fails with one message or returns the full list, never a part. The UTF-8 check covers the whole
// text first, so a bad byte near the end is reported ahead of a syntax fault near the start.
std::expected<std::vector<UserRecord>, std::string> parse_users(std::string_view text) {
  Reader r(text);
  if (auto bad = velk_runtime::invalid_utf8_at(text)) {
    // The extra 1 counts the bad byte as consumed, in line with how the other faults give their
    // column.
    return std::unexpected(r.fault_at("invalid unicode code point", *bad + 1).message);
  }
  std::vector<UserRecord> users;
  static const std::vector<std::string_view> fields = {"users"};
  // record() needs a vector to size, but the list goes straight into `users` through the capture.
  std::vector<std::string> unused;
  auto decoded = record(r, "struct UsersFile", fields, unused, 0,
                        [&users](Reader& rd, std::size_t, std::vector<std::string>&, int depth) {
                          return users_list(rd, users, depth);
                        });
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  if (auto f = r.expect_end()) return std::unexpected(std::move(f->message));
  return users;
}

// The ordered JSON type keeps insertion order, so username is written before password_hash; the
// default type would sort them by name.
std::string users_json(const std::vector<UserRecord>& users) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& u : users) {
    nlohmann::ordered_json rec = nlohmann::ordered_json::object();
    rec["username"] = u.username;
    rec["password_hash"] = u.password_hash;
    list.push_back(std::move(rec));
  }
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["users"] = std::move(list);
  // Non-ASCII text is written as it is, and `replace` puts U+FFFD for invalid UTF-8 where the
  // default handler would throw. Such a name would not read back unchanged.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velkd::dashboard::auth
