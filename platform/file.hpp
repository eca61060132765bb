#pragma once
// Files the service appends to (its logs).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velk_platform {

// A file opened for appending: created when missing, never truncated, and shared with other
// programs for reading, writing and deletion (so the log can be read, renamed or removed while
// the service writes to it).
class AppendFile {
public:
  static std::expected<AppendFile, std::error_code> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid(); }
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes all of `data` at the end of the file.
  std::error_code write(std::string_view data) noexcept;

private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  static std::intptr_t invalid() noexcept { return -1; }
  void close() noexcept;
  std::intptr_t handle_;
};

}  // namespace velk_platform
