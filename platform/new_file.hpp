#pragma once
// Files created as new files: the creation fails when anything already exists at the path (also
// a dangling symbolic link), so an existing file is never opened, truncated or followed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velk_platform {

class NewFile {
public:
  enum class Access : std::uint8_t {
    Default,    // the platform's usual permissions for a new file
    OwnerOnly,  // readable and writable by its owner alone (a private key); on Windows the
                // owner, SYSTEM and the Administrators group, with inheritance cut off
  };

  // Creates `path` for writing; fails when it exists (`already_exists` is true of that error).
  static std::expected<NewFile, std::error_code> create(const std::filesystem::path& path,
                                                        Access access);

  NewFile(NewFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of `data`.
  std::error_code write_all(std::string_view data) noexcept;
  // Closes the file, reporting a failure of the close itself.
  std::error_code close() noexcept;

private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit NewFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// True for the error of creating a file where something already exists.
bool already_exists(const std::error_code& ec) noexcept;

}  // namespace velk_platform
