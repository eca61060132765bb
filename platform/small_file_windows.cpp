#include <windows.h>

#include "platform/small_file.hpp"

namespace velk_platform {

namespace {

std::error_code last_error() noexcept {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

class Handle {
public:
  explicit Handle(HANDLE h) noexcept : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const noexcept { return h_; }

private:
  HANDLE h_;
};

}  // namespace

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::uint64_t cap) {
  // Opening never waits: a busy named pipe fails at once, and a folder is refused with access
  // denied (it opens only with backup semantics).
  const Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  // Pipes and character devices (NUL, CON, COM1) are no files to read whole.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return std::unexpected(make_error_code(SmallFileError::NotRegular));
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return std::unexpected(last_error());
  const auto too_large = [] { return std::unexpected(std::make_error_code(std::errc::file_too_large)); };
  if (static_cast<std::uint64_t>(size.QuadPart) > cap) return too_large();
  // The size is only a hint: the file may grow meanwhile.
  std::string out;
  out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) break;
    if (out.size() + n > cap) return too_large();
    out.append(buf, n);
  }
  return out;
}

}  // namespace velk_platform
