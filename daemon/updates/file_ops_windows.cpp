/*
 * Passes the error code on with its category unchanged to get its text.
 */
#include "daemon/updates/file_ops.hpp"
#include "platform/os.hpp"

namespace velkd::update::files {

std::string error_text(const std::error_code& ec) { return velk_platform::os_error_text(ec); }

}  // namespace velkd::update::files
