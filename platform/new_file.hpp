#pragma once
// Files created as new files: the creation fails when anything already exists at the path (also
// a dangling symbolic link), so an existing file is never opened, truncated or followed.
//
// Also the durable writes built on them: a file that replaces another by a rename is flushed to
// the disk first, and the rename itself is made durable, so a crash or a power loss leaves the
// old file or the new one under the final name, never an empty or partial one.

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
    OwnerAndService,  // the same, and on Windows also Local Service, the account the time
                      // service runs as, so that a file an administrator writes for it (the
                      // dashboard logins after `velkd reset-login`) stays readable by it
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
  // Flushes what was written to the disk (fsync; FlushFileBuffers on Windows).
  std::error_code sync() noexcept;
  // Closes the file, reporting a failure of the close itself.
  std::error_code close() noexcept;

private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit NewFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// True for the error of creating a file where something already exists.
bool already_exists(const std::error_code& ec) noexcept;

// Writes `bytes` as the file `path`, flushed to the disk before this returns. A file already at
// the path is removed first, so the new one always gets `access` and no link is followed.
std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                  NewFile::Access access = NewFile::Access::Default);
// Moves `from` to `to`, replacing a file there in one step (on Windows also a running program's
// file, which can be renamed though not deleted), and returns once the move is on the disk:
// fsync of the folders on POSIX, a write-through move on Windows.
std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes the entries of `folder` (files created or removed in it) to the disk; nothing to do on
// Windows, whose moves and creations above are written through.
std::error_code sync_folder(const std::filesystem::path& folder);

}  // namespace velk_platform
