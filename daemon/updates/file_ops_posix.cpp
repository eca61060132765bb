#include "daemon/updates/file_ops.hpp"
#include "platform/os.hpp"

namespace velkd::update::files {

std::string error_text(const std::error_code& ec) {
  // The file system library reports errno values in the generic category.
  if (ec.category() == std::generic_category()) {
    return velk_platform::os_error_text(std::error_code(ec.value(), std::system_category()));
  }
  return velk_platform::os_error_text(ec);
}

}  // namespace velkd::update::files
