#include <windows.h>

#include "daemon/updates/file_ops.hpp"
#include "platform/os.hpp"

namespace velkd::update::files {

namespace {

std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

class Handle {
public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

private:
  HANDLE h_;
};

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  return read_file(path, UINT64_MAX);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::uint64_t cap) {
  Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return std::unexpected(last_error());
  if (static_cast<std::uint64_t>(size.QuadPart) > cap) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(last_error());
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > cap) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  return out;
}

std::string error_text(const std::error_code& ec) { return velk_platform::os_error_text(ec); }

}  // namespace velkd::update::files
