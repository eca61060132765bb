/*
 * Creates files that must not exist yet, with a restricted access list where asked, and builds
 * durable writes on them. The handle is opened with no sharing, so nobody else can open the file
 * until it is closed. write_file_synced deletes the old entry, then creates, writes, flushes and
 * closes, stopping at the first error. rename_synced leaves durability to the write-through flag
 * of the move, which is why sync_folder has no work here.
 */
#include <windows.h>
#include <sddl.h>

#include "platform/new_file.hpp"

namespace velk_platform {

namespace {

// Must run right after the failed call, since later system calls can replace the thread's last
// error.
std::error_code last_error() noexcept {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

HANDLE as_handle(std::intptr_t h) noexcept { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::expected<NewFile, std::error_code> NewFile::create(const std::filesystem::path& path,
                                                        Access access) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // With Default the descriptor stays null, and the new file gets the usual permissions, inherited
  // from its folder.
  if (access != Access::Default) {
    // A protected DACL: full access for the file's owner, SYSTEM and Administrators (and Local
    // Service), nothing inherited from the folder.
    const wchar_t* dacl = access == Access::OwnerOnly
                              ? L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)"
                              : L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;LS)";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl, SDDL_REVISION_1, &sd,
                                                                 nullptr)) {
      return std::unexpected(last_error());
    }
    sa.lpSecurityDescriptor = sd;
  }
  // CREATE_NEW fails when anything exists at the path.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  // The error is saved before LocalFree can overwrite it. The descriptor is needed only during the
  // creation, so it is freed on success and failure alike.
  const std::error_code ec = h == INVALID_HANDLE_VALUE ? last_error() : std::error_code{};
  if (sd != nullptr) ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(ec);
  return NewFile(reinterpret_cast<std::intptr_t>(h));
}

NewFile::~NewFile() { (void)close(); }

std::error_code NewFile::write_all(std::string_view data) noexcept {
  while (!data.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(as_handle(handle_), data.data(), chunk, &written, nullptr)) {
      return last_error();
    }
    data.remove_prefix(written);
  }
  return {};
}

std::error_code NewFile::sync() noexcept {
  if (!::FlushFileBuffers(as_handle(handle_))) return last_error();
  return {};
}

std::error_code NewFile::close() noexcept {
  if (handle_ == kInvalid) return {};
  const HANDLE h = as_handle(handle_);
  // Cleared before the close, so that the destructor cannot close the same handle value a second
  // time.
  handle_ = kInvalid;
  if (!::CloseHandle(h)) return last_error();
  return {};
}

bool already_exists(const std::error_code& ec) noexcept {
  // The portable comparison covers errors of the generic category; the raw Win32 codes are tested
  // too, so the answer does not hang on how the library maps them.
  return ec == std::errc::file_exists ||
         (ec.category() == std::system_category() &&
          (ec.value() == ERROR_FILE_EXISTS || ec.value() == ERROR_ALREADY_EXISTS));
}

std::error_code write_file_synced(const std::filesystem::path& path, std::string_view bytes,
                                  NewFile::Access access) {
  // Deleting a symbolic link removes the link and not its target. A missing file is fine, and a
  // missing folder is left for create to report.
  if (!::DeleteFileW(path.c_str())) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
      return {static_cast<int>(e), std::system_category()};
    }
  }
  auto file = NewFile::create(path, access);
  if (!file) return file.error();
  if (auto ec = file->write_all(bytes)) return ec;
  if (auto ec = file->sync()) return ec;
  return file->close();
}

std::error_code rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy
  // and a delete, which would not be a single step.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return last_error();
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path&) { return {}; }

}  // namespace velk_platform
