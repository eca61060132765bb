/*
 * Holds the platform-neutral half of the service seam: texts for service states and
 * service-manager errors, and the quoting that turns an argument list into one Windows command
 * line. command_line passes each item through append_item, and the Windows code hands the result
 * to CreateProcessW and to service registration. Nothing here keeps state between calls.
 */
#include "daemon/service/system.hpp"

#include <array>

#include <fmt/format.h>

#include "platform/os.hpp"

namespace velkd {

std::string service_state_name(ServiceState state) {
  static constexpr std::array<std::string_view, 7> names = {
      "Stopped", "StartPending", "StopPending", "Running", "ContinuePending", "PausePending",
      "Paused"};
  // The table starts at state 1: 4 gives names[3], "Running", while 0 or 9 falls through to
  // "Unknown(0)" or "Unknown(9)".
  const auto n = static_cast<std::uint32_t>(state);
  if (n >= 1 && n <= names.size()) return std::string(names[n - 1]);
  return fmt::format("Unknown({})", n);
}

namespace {

std::string_view winapi_error_words(const std::error_code& cause) {
  // The same number can mean something else in another category, so only system errors are
  // matched.
  if (cause.category() == std::system_category()) {
    switch (static_cast<std::uint32_t>(cause.value())) {
      case kErrorServiceAlreadyRunning:
        return "the service is already running";
      case kErrorServiceDoesNotExist:
        return "the service is not installed";
      case kErrorServiceNotActive:
        return "the service is not running";
      case kErrorServiceMarkedForDelete:
        return "the service is marked for deletion; close the Services window (and any other "
               "program that has the service open) or restart Windows";
      default:
        break;
    }
  }
  return "IO error in winapi call";
}

}  // namespace

velk_runtime::Error winapi_error(const std::error_code& cause) {
  return velk_runtime::Error(std::string(winapi_error_words(cause)),
                             {velk_platform::os_error_text(cause)});
}

velk_runtime::Error no_service_manager() {
  return velk_runtime::Error("Windows services are not available on this system");
}

namespace {

bool needs_quotes(std::string_view item) {
  return item.empty() || item.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// The usual Windows rules, as CommandLineToArgvW reads them back: backslashes are literal
// unless they come before a quote, so a run of them before a quote (or before the closing
// quote) is doubled, and the quote itself gets one more.
void append_item(std::string& out, std::string_view item) {
  if (!needs_quotes(item)) {
    out += item;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : item) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // For a\"b the one held backslash becomes three, written a\\\"b: the first two read back as
      // one backslash, the third escapes the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string command_line(std::string_view program, std::span<const std::string> arguments) {
  std::string out;
  append_item(out, program);
  for (const auto& a : arguments) {
    out += ' ';
    append_item(out, a);
  }
  return out;
}

}  // namespace velkd
