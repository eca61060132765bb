#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/new_file.hpp"

namespace velk_platform {

namespace {
std::error_code last_error() noexcept { return {errno, std::system_category()}; }
}  // namespace

std::expected<NewFile, std::error_code> NewFile::create(const std::filesystem::path& path,
                                                        Access access) {
  // O_EXCL with O_CREAT: fails with EEXIST when the path exists, and never follows a link.
  const mode_t mode = access == Access::OwnerOnly ? 0600 : 0644;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return NewFile(fd);
}

NewFile::~NewFile() { (void)close(); }

std::error_code NewFile::write_all(std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code NewFile::close() noexcept {
  if (handle_ == kInvalid) return {};
  const int fd = static_cast<int>(handle_);
  handle_ = kInvalid;
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

bool already_exists(const std::error_code& ec) noexcept { return ec == std::errc::file_exists; }

}  // namespace velk_platform
