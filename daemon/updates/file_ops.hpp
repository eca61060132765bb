#pragma once
// The few file operations of staging and the updater that must behave alike on Windows and
// elsewhere: whole-file reads and writes with the system's own errors, and a rename that
// replaces an existing target in one step (on Windows also a program that is running: its file
// can be renamed though not deleted).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velkd::update::files {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// Creates or truncates the file and writes all of `bytes`.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);
// Moves `from` to `to`, replacing a file `to` in one step.
std::error_code rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The display text of a file error: the system's message and " (os error N)".
std::string error_text(const std::error_code& ec);

}  // namespace velkd::update::files
