#pragma once
// velkctl check-config: loads a configuration file exactly as the time service does.

#include <expected>
#include <string>

#include "runtime/error.hpp"

namespace velkctl {

// Loads `path` (read, parse, every check) and prints "{path}: OK (mode {}, {} source(s), {}
// listen address(es), NTS server on|off)"; the load's error otherwise, nothing printed.
std::expected<void, velk_runtime::Error> check_config_command(const std::string& path);

}  // namespace velkctl
