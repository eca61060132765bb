#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/updates/file_ops.hpp"
#include "platform/os.hpp"

namespace velkd::update::files {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  return read_file(path, UINT64_MAX);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read.
    if (out.size() > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return out;
}

std::string error_text(const std::error_code& ec) {
  // The file system library reports errno values in the generic category.
  if (ec.category() == std::generic_category()) {
    return velk_platform::os_error_text(std::error_code(ec.value(), std::system_category()));
  }
  return velk_platform::os_error_text(ec);
}

}  // namespace velkd::update::files
