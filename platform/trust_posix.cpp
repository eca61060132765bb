/*
 * Gives callers outside Windows an empty list, never an error.
 */
#include "platform/trust.hpp"

namespace velk_platform {

std::vector<std::vector<std::uint8_t>> system_root_certificates() { return {}; }

}  // namespace velk_platform
