#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "ctl/new_file.hpp"

namespace velkctl {

namespace {
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }
}  // namespace

std::expected<NewFile, std::error_code> NewFile::create(const std::filesystem::path& path,
                                                        Access access) {
  // _O_EXCL with _O_CREAT: fails with EEXIST when the path exists. The permission argument can
  // only make a file read-only on Windows; the key's privacy comes from the folder's ACL, which
  // a new file inherits.
  (void)access;
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(last_error());
  return NewFile(fd);
}

NewFile::~NewFile() { (void)close(); }

std::error_code NewFile::write_all(std::string_view data) noexcept {
  while (!data.empty()) {
    const unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    const int n = ::_write(handle_, data.data(), chunk);
    if (n < 0) return last_error();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code NewFile::close() noexcept {
  if (handle_ < 0) return {};
  const int fd = handle_;
  handle_ = -1;
  if (::_close(fd) != 0) return last_error();
  return {};
}

}  // namespace velkctl
