/*
 * Creates files that must not exist yet and builds durable writes on them. write_file_synced
 * removes the old entry, then creates, writes, flushes and closes, stopping at the first error.
 * The old file is gone before the new one is complete, so replacing a file in one step takes a
 * write under another name and then rename_synced. That call flushes folders as well, because a
 * rename changes folder entries, which flushing the file need not cover.
 */
#include <cerrno>
#include <cstdio>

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
  const mode_t mode = access == Access::Default ? 0644 : 0600;
  // The mode is given at creation, so a restricted file is at no moment open to others. The umask
  // can only take permissions away from it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return NewFile(fd);
}

// An error of this close is lost, so a caller that needs it calls close first; the destructor then
// finds kInvalid and does nothing.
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

std::error_code NewFile::sync() noexcept {
  if (::fsync(static_cast<int>(handle_)) != 0) return last_error();
  return {};
}

std::error_code NewFile::close() noexcept {
  if (handle_ == kInvalid) return {};
  const int fd = static_cast<int>(handle_);
  // Cleared before the close, whatever its outcome, so that the destructor cannot close the same
  // number again after another file has received it.
  handle_ = kInvalid;
  // EINTR counts as closed: Linux has released the descriptor by then, and a second close could
  // hit another file.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

bool already_exists(const std::error_code& ec) noexcept { return ec == std::errc::file_exists; }

std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                  NewFile::Access access) {
  // unlink removes a link itself and not its target; having nothing to remove is no error.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  auto file = NewFile::create(path, access);
  if (!file) return file.error();
  if (auto ec = file->write_all(bytes)) return ec;
  if (auto ec = file->sync()) return ec;
  return file->close();
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  // The parent path of a bare name such as "a.txt" is empty, which open would refuse, so the
  // current folder stands in.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // Some file systems cannot flush a folder (EINVAL); their entries are as durable as they get.
  const bool failed = ::fsync(fd) != 0 && errno != EINVAL;
  // errno is read before the close below, which could overwrite it.
  const std::error_code ec = failed ? last_error() : std::error_code{};
  ::close(fd);
  return ec;
}

std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
  if (auto ec = sync_folder(to.parent_path())) return ec;
  // A move between folders changes both: moving a/x to b/x flushes b and then a.
  if (from.parent_path() != to.parent_path()) return sync_folder(from.parent_path());
  return {};
}

}  // namespace velk_platform
