/*
 * Loads a configuration through the shared loader and turns the outcome into one summary line on
 * standard output or an error returned to the caller, which leaves reporting a failure to that
 * caller.
 */
#include "ctl/check_config.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "config/config.hpp"

namespace velkctl {

std::expected<void, velk_runtime::Error> check_config_command(const std::string& path) {
  auto config = velk_config::Config::load(velk_config::path_from_utf8(path));
  if (!config) return std::unexpected(to_error(config.error()));
  fmt::print("{}: OK (mode {}, {} source(s), {} listen address(es), NTS server {})\n", path,
             velk_config::debug_name(config->mode), config->source.size(),
             config->server.listen.size(), config->nts ? "on" : "off");
  std::fflush(stdout);
  return {};
}

}  // namespace velkctl
