#pragma once
// Whole-file reads with the system's own errors, alike on Windows and elsewhere, for staging and
// the updater. Their writes and renames are the platform's durable ones (platform/new_file.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/small_file.hpp"

namespace velkd::update::files {

// A regular file that may be at most `cap` bytes long: a longer one is not read at all
// (std::errc::file_too_large); anything else than a regular file is refused.
inline std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                             std::uint64_t cap = UINT64_MAX) {
  return velk_platform::read_regular_file(path, cap);
}
// The display text of a file error: the system's message and " (os error N)".
std::string error_text(const std::error_code& ec);

}  // namespace velkd::update::files
