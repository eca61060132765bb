#pragma once
// Why a configuration did not load: the file could not be read, the TOML text or its decoding
// failed (with the position of the fault in the text), or a check refused the decoded values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "runtime/error.hpp"

namespace velk_config {

// A byte range of the configuration text, end exclusive.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

// A TOML syntax or decoding error: the message, where in the text it is (when known), the key
// path from the top of the document down to the value at fault, and the text itself.
class TomlError {
public:
  explicit TomlError(std::string message, std::optional<TextSpan> span = std::nullopt)
      : message_(std::move(message)), span_(span) {}

  const std::string& message() const noexcept { return message_; }
  const std::optional<TextSpan>& span() const noexcept { return span_; }
  // Keys outermost first.
  const std::vector<std::string>& keys() const noexcept { return keys_; }

  // Points the error at `span` unless it already points somewhere.
  void point_at(const std::optional<TextSpan>& span) {
    if (!span_) span_ = span;
  }
  // Puts `key` in front of the key path.
  void add_key(std::string key) { keys_.insert(keys_.begin(), std::move(key)); }
  // Attaches the whole text, which the rendering quotes.
  void set_text(std::string text) { text_ = std::move(text); }

  // Line and column (both from 1, the column in code points) of the error's start, when known.
  std::optional<std::pair<std::size_t, std::size_t>> line_column() const;

  // With a position: "TOML parse error at line L, column C", a gutter line, the line "L | "
  // and the offending source line, a line of carets under the span, then the message. Without:
  // the message, then "in `a.b`" with the key path when there is one.
  std::string render() const;

  friend bool operator==(const TomlError&, const TomlError&) = default;

private:
  std::string message_;
  std::optional<TextSpan> span_;
  std::vector<std::string> keys_;
  std::string text_;
};

class ConfigError {
public:
  enum class Kind { Io, Parse, Invalid };

  // The file could not be read: the I/O error's text, and its code when the system gave one.
  struct Io {
    std::string text;
    std::error_code code;
  };
  struct Invalid {
    std::string message;
  };

  static ConfigError io(const std::error_code& ec);
  static ConfigError io_text(std::string text, std::error_code ec = {});
  static ConfigError invalid_utf8();
  static ConfigError parse(TomlError e) { return ConfigError(std::move(e)); }
  static ConfigError invalid(std::string message) { return ConfigError(Invalid{std::move(message)}); }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Io* io_error() const noexcept { return std::get_if<Io>(&value_); }
  const TomlError* parse_error() const noexcept { return std::get_if<TomlError>(&value_); }
  const Invalid* invalid_error() const noexcept { return std::get_if<Invalid>(&value_); }

  // "could not read config file: {}" or "invalid config: {}".
  std::string display() const;
  // The held error's own text for Io and Parse; none for Invalid, nor for an Io that is the
  // small-file reader's own refusal (its text is already the whole display).
  std::optional<std::string> source() const;
  // The variant's name with its held value, e.g. 'Invalid("server.listen must not be empty")'.
  std::string debug() const;

private:
  explicit ConfigError(Io e) : value_(std::move(e)) {}
  explicit ConfigError(TomlError e) : value_(std::move(e)) {}
  explicit ConfigError(Invalid e) : value_(std::move(e)) {}
  std::variant<Io, TomlError, Invalid> value_;
};

// Joins error chains: the display text, with the held error as its cause (Io, Parse).
velk_runtime::Error to_error(const ConfigError& e);

}  // namespace velk_config

template <>
struct fmt::formatter<velk_config::ConfigError> : fmt::formatter<std::string_view> {
  auto format(const velk_config::ConfigError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
