#pragma once
// The operating system's trusted root certificates, for TLS clients.

#include <cstdint>
#include <vector>

namespace velk_platform {

// The DER encodings of the certificates in the system's root store. On Windows this is the
// "ROOT" certificate store; elsewhere it is empty, because OpenSSL finds the system's roots by
// itself (its default verify paths).
std::vector<std::vector<std::uint8_t>> system_root_certificates();

}  // namespace velk_platform
