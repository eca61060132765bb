/*
 * Supplies random bytes from getrandom and error texts from errno values on Linux.
 */
#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "platform/fatal.hpp"
#include "platform/os.hpp"

namespace velk_platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Flags of 0 make the call wait until the generator is first seeded. Large requests can come
    // back short, so the loop continues after the bytes already filled.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Fatal("the operating system's random generator failed: " +
                  os_error_text(std::error_code(errno, std::system_category())));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::error_code last_os_error() noexcept { return {errno, std::system_category()}; }

std::string os_error_message(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  // Building the returned string copies the text before buf goes out of scope.
  return text;
}

bool running_under_wine() noexcept { return false; }

}  // namespace velk_platform
