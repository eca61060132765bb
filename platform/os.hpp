#pragma once
// Operating-system randomness and error texts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace velk_platform {

// Fills `out` from the operating system's cryptographic random generator. A failure of the
// generator is unrecoverable: it throws `Fatal`.
void random_bytes(std::span<std::uint8_t> out);

// The last operating-system error of the calling thread (errno, or GetLastError on Windows).
std::error_code last_os_error() noexcept;

// The display text of an operating-system error: its message followed by " (os error N)".
// Errors of other categories show their message alone.
std::string os_error_text(const std::error_code& ec);

// The system's own message for error number `code`, without the " (os error N)" suffix.
std::string os_error_message(int code);

// True when this Windows program runs under Wine rather than Windows (tests use it to skip what
// Wine does not emulate); always false elsewhere.
bool running_under_wine() noexcept;

}  // namespace velk_platform
