#pragma once
// Whole-file reads of the small files an administrator points the programs at (the
// configuration, certificates and keys, the dashboard logins). Such a path may name anything: a
// folder, a device that never ends (/dev/zero), a FIFO that blocks its reader until a writer
// comes, or a huge file. Only a regular file is read, and only up to a cap far above any real
// file of these kinds, so a wrong path ends in an error instead of a hang or exhausted memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velk_platform {

// The most a small file may hold.
inline constexpr std::size_t kSmallFileLimit = 4 * 1024 * 1024;

// Refusals of read_small_file beyond the system's own errors. Their texts carry no error number.
enum class SmallFileError {
  NotRegular = 1,  // "not a regular file"
  TooLarge,        // "file is larger than 4 MiB"
};
const std::error_category& small_file_category() noexcept;
std::error_code make_error_code(SmallFileError e) noexcept;

// Reads all of `path`. It is opened without waiting (a FIFO or a device cannot hold the call
// up) and refused unless it is a regular file of at most `cap` bytes: a longer one is not read at
// all, nor one that grows past `cap` while it is read (std::errc::file_too_large). A folder fails
// as the system fails reading one ("Is a directory" here; access denied on Windows).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::uint64_t cap);

// read_regular_file up to kSmallFileLimit, an overlong file refused as SmallFileError::TooLarge.
std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path);

}  // namespace velk_platform

template <>
struct std::is_error_code_enum<velk_platform::SmallFileError> : std::true_type {};
