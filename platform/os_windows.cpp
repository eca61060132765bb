/*
 * Supplies random bytes, error texts and the Wine check from the Windows API. random_bytes asks
 * the system's preferred generator first and throws Fatal only when the fallback fails as well.
 * Messages are fetched as UTF-16 and returned as UTF-8.
 */
#include <windows.h>
#include <bcrypt.h>

#include "platform/fatal.hpp"
#include "platform/os.hpp"

namespace velk_platform {

namespace {
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The generator takes a 32-bit length, so each round asks for at most 1 GiB.
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, chunk,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // An NTSTATUS below zero is an error.
    if (st < 0) {
      // Fall back to RtlGenRandom (SystemFunction036), which older systems still provide.
      static const auto fallback = reinterpret_cast<RtlGenRandomFn>(reinterpret_cast<void*>(
          ::GetProcAddress(::LoadLibraryW(L"advapi32.dll"), "SystemFunction036")));
      // The fallback is looked up once, and its module is not released, so the pointer stays
      // valid. It fills the same chunk, so the count below is right either way.
      if (fallback == nullptr || !fallback(out.data() + done, chunk)) {
        throw Fatal("the operating system's random generator failed (status " +
                    std::to_string(static_cast<unsigned long>(st)) + ")");
      }
    }
    done += chunk;
  }
}

std::error_code last_os_error() noexcept {
  return {static_cast<int>(::GetLastError()), std::system_category()};
}

std::string os_error_message(int code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast and the LocalFree. IGNORE_INSERTS leaves marks such as %1 alone, as no arguments are
  // passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) {
    // The first conversion only measures. Since n leaves out the terminator, none ends up in the
    // text.
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0,
                                          nullptr, nullptr);
    text.resize(static_cast<std::size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr,
                          nullptr);
    ::LocalFree(buf);
    // System messages usually end in a line break, which would split the text from the suffix
    // os_error_text adds.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "Unknown error " + std::to_string(code);
  return text;
}

bool running_under_wine() noexcept {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and that of Windows does not.
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velk_platform
