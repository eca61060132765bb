#pragma once
// Files created as new files: the creation fails when anything already exists at the path (also
// a dangling symbolic link), so an existing file is never opened, truncated or followed. One
// implementation per platform (new_file_posix.cpp, new_file_windows.cpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velkctl {

class NewFile {
public:
  enum class Access : std::uint8_t {
    Default,    // the platform's usual permissions for a new file
    OwnerOnly,  // readable and writable by the owner alone (a private key)
  };

  // Creates `path` for writing; fails when it exists (`already_exists` is true of that error).
  static std::expected<NewFile, std::error_code> create(const std::filesystem::path& path,
                                                        Access access);

  NewFile(NewFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Writes all of `data`.
  std::error_code write_all(std::string_view data) noexcept;
  // Closes the file, reporting a failure of the close itself.
  std::error_code close() noexcept;

private:
  explicit NewFile(int handle) : handle_(handle) {}
  int handle_;
};

// True for the error of creating a file where something already exists.
inline bool already_exists(const std::error_code& ec) noexcept {
  return ec == std::errc::file_exists;
}

}  // namespace velkctl
