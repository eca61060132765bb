/*
 * Builds error chains and renders them as one line or as a multi-line report. The messages sit in
 * one vector, outermost first, so wrapping inserts at the front and both renderings walk it
 * forwards. Operating-system errors enter a chain as their text alone, without the code.
 */
#include "runtime/error.hpp"

#include "platform/os.hpp"

namespace velk_runtime {

Error::Error(std::string message, std::vector<std::string> causes) {
  links_.reserve(causes.size() + 1);
  links_.push_back(std::move(message));
  for (auto& c : causes) links_.push_back(std::move(c));
}

Error& Error::wrap(std::string context) & {
  links_.insert(links_.begin(), std::move(context));
  return *this;
}

std::string Error::one_line() const {
  std::string out;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (i != 0) out += ": ";
    out += links_[i];
  }
  return out;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    // The first line follows a prefix the caller has already written, so only later lines are
    // indented.
    if (start != 0) out.append(indent, ' ');
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start + 1));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + links_.front() + "\n";
  if (links_.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is shown without a number.
  if (links_.size() == 2) {
    out += "    ";
    append_indented(out, links_[1], 4);
    out += "\n";
    return out;
  }
  for (std::size_t i = 1; i < links_.size(); ++i) {
    // Five columns for the number plus ": " make seven, the indent of the cause's further lines.
    // Numbering starts at 0.
    out += fmt::format("{:>5}: ", i - 1);
    append_indented(out, links_[i], 7);
    out += "\n";
  }
  return out;
}

Error to_error(const std::error_code& ec) { return Error(velk_platform::os_error_text(ec)); }

std::string path_text(const std::filesystem::path& p) {
  const std::u8string u8 = p.u8string();
  return {reinterpret_cast<const char*>(u8.data()), u8.size()};
}

}  // namespace velk_runtime
