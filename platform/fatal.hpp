#pragma once
// An unrecoverable failure (the random generator failed, a lock's holder died, sealing failed).
// It is thrown, never returned: it ends the task that meets it with its message, and the task
// runner logs it; the other tasks keep running.

#include <stdexcept>
#include <string>

namespace velk_platform {

class Fatal : public std::runtime_error {
public:
  explicit Fatal(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace velk_platform
