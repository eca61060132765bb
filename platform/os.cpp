/*
 * Builds error texts by category: only system codes go to os_error_message, since on Windows the
 * errno values of the generic category are numbered differently.
 */
#include "platform/os.hpp"

namespace velk_platform {

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return os_error_message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
  }
  if (ec.category() == std::generic_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

}  // namespace velk_platform
