/*
 * Appends to a file through a Win32 handle, stored as an integer so that the shared header needs
 * no Windows types. INVALID_HANDLE_VALUE converts to -1, the value that marks an object owning
 * nothing. A move leaves that mark in its source, so one object closes the handle.
 */
#include <windows.h>

#include "platform/file.hpp"

namespace velk_platform {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::expected<AppendFile, std::error_code> AppendFile::open(const std::filesystem::path& path) {
  // Append access without the right to write elsewhere makes the system put each write at the end
  // of the file.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(std::error_code(static_cast<int>(::GetLastError()),
                                           std::system_category()));
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first, or it would leak; the self-check above keeps an
    // object from closing the handle it is about to keep.
    close();
    handle_ = other.handle_;
    other.handle_ = invalid();
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() noexcept {
  if (handle_ != invalid()) ::CloseHandle(as_handle(handle_));
  handle_ = invalid();
}

std::error_code AppendFile::write(std::string_view data) noexcept {
  while (!data.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so each call is capped at 1 GiB: 2.5 GiB goes out as 1, 1
    // and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!::WriteFile(as_handle(handle_), data.data(), chunk, &written, nullptr)) {
      return {static_cast<int>(::GetLastError()), std::system_category()};
    }
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace velk_platform
