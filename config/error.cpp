#include "config/error.hpp"

#include <algorithm>

#include "config/text.hpp"
#include "platform/os.hpp"
#include "platform/small_file.hpp"

namespace velk_config {

namespace {

// Line index (from 0), the byte offset where that line starts, and the column in code points.
struct Where {
  std::size_t line;
  std::size_t line_start;
  std::size_t column;
};

Where locate(std::string_view text, std::size_t offset) {
  const std::size_t at = std::min(offset, text.size());
  // The search starts one byte before the offset, so a fault on a newline belongs to the line it
  // ends. Offset 0 is split off because 0 - 1 would wrap and search the whole text.
  const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto line =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
  const std::size_t column =
      code_points(text.substr(line_start, at - line_start)) + (offset - at);
  return {line, line_start, column};
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> TomlError::line_column() const {
  if (!span_) return std::nullopt;
  const Where w = locate(text_, span_->begin);
  return std::pair{w.line + 1, w.column + 1};
}

std::string TomlError::render() const {
  std::string out;
  if (span_) {
    const Where w = locate(text_, span_->begin);
    std::string_view content = std::string_view(text_).substr(w.line_start);
    content = content.substr(0, content.find('\n'));
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    const std::size_t line_num = w.line + 1;
    const std::size_t gutter = fmt::formatted_size("{}", line_num);
    const std::size_t span_len = span_->end > span_->begin ? span_->end - span_->begin : 0;
    const std::size_t room = content.size() > w.column ? content.size() - w.column : 0;
    // An empty or reversed span still gets one caret. A span running past its line is cut: 12
    // bytes of ASCII content at column 7 leave room for 5 carets, even if the span is 40 long.
    const std::size_t carets = std::max<std::size_t>(1, std::min(span_len, room));
    out += fmt::format("TOML parse error at line {}, column {}\n", line_num, w.column + 1);
    out += std::string(gutter + 1, ' ') + "|\n";
    out += fmt::format("{} | {}\n", line_num, content);
    // The extra space in each run matches the blanks around the bar in the line above, which keeps
    // bars and carets aligned.
    out += std::string(gutter + 1, ' ') + "|" + std::string(w.column + 1, ' ') +
           std::string(carets, '^') + "\n";
    out += message_;
  } else {
    out += message_;
    if (!keys_.empty()) {
      std::string path;
      for (const auto& k : keys_) {
        if (!path.empty()) path += '.';
        path += k;
      }
      out += fmt::format("\nin `{}`", path);
    }
  }
  return out;
}

ConfigError ConfigError::io(const std::error_code& ec) {
  return ConfigError(Io{velk_platform::os_error_text(ec), ec});
}

ConfigError ConfigError::io_text(std::string text, std::error_code ec) {
  return ConfigError(Io{std::move(text), ec});
}

ConfigError ConfigError::invalid_utf8() {
  return io_text("stream did not contain valid UTF-8",
                 std::make_error_code(std::errc::illegal_byte_sequence));
}

std::string ConfigError::display() const {
  // kind() is the variant's index cast to the enum, so these accessors are non-null only while
  // Kind and the variant list their alternatives in the same order.
  switch (kind()) {
    case Kind::Io: return "could not read config file: " + io_error()->text;
    case Kind::Parse: return "invalid config: " + parse_error()->render();
    case Kind::Invalid: return "invalid config: " + invalid_error()->message;
  }
  return {};
}

std::optional<std::string> ConfigError::source() const {
  switch (kind()) {
    case Kind::Io:
      // A refusal of the small-file reader (not a regular file, too large) is no error of the
      // system behind the display: its text is already all of it, so it has no cause to repeat.
      if (io_error()->code.category() == velk_platform::small_file_category()) return std::nullopt;
      return io_error()->text;
    case Kind::Parse: return parse_error()->render();
    case Kind::Invalid: return std::nullopt;
  }
  return std::nullopt;
}

std::string ConfigError::debug() const {
  switch (kind()) {
    case Kind::Io: return fmt::format("Io({})", quoted_text(io_error()->text));
    case Kind::Parse: return fmt::format("Parse({})", quoted_text(parse_error()->render()));
    case Kind::Invalid: return fmt::format("Invalid({})", quoted_text(invalid_error()->message));
  }
  return {};
}

velk_runtime::Error to_error(const ConfigError& e) {
  // For Io and Parse the cause repeats the tail of the display text; Invalid has no source and
  // yields a single-link error.
  if (auto cause = e.source()) return velk_runtime::Error(e.display(), {*cause});
  return velk_runtime::Error(e.display());
}

}  // namespace velk_config
