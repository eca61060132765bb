/*
 * Appends to a file through a POSIX descriptor kept in handle_, where -1 means the object owns
 * nothing. open hands the descriptor to one object, a move passes it on, and the destructor closes
 * what is left.
 */
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/file.hpp"

namespace velk_platform {

std::expected<AppendFile, std::error_code> AppendFile::open(const std::filesystem::path& path) {
  // O_APPEND makes the system move to the current end before each write, so no seek is needed even
  // when other programs append too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return AppendFile(fd);
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = invalid();
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() noexcept {
  if (handle_ != invalid()) ::close(static_cast<int>(handle_));
  handle_ = invalid();
}

std::error_code AppendFile::write(std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      // EINTR means a signal came before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    // A write may take fewer bytes than asked: 3 taken of 10 leaves 7 for the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace velk_platform
