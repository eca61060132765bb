/*
 * Turns a configuration file into a checked Config and decides which peers the server may answer.
 * Config::load reads the bytes, refuses text that is not UTF-8 and passes the rest to from_str,
 * which decodes it and then runs check; each stage that fails yields its own kind of ConfigError.
 * Decoding settles types and integer widths, while check holds the value ranges and the rules that
 * span several fields.
 */
#include "config/config.hpp"

#include <cmath>

#include "platform/small_file.hpp"
#include "runtime/utf8.hpp"

namespace velk_config {

std::string_view debug_name(ClockMode m) noexcept {
  return m == ClockMode::Discipline ? "Discipline" : "ServeOnly";
}
std::string_view debug_name(StepPolicy p) noexcept {
  switch (p) {
    case StepPolicy::Always: return "Always";
    case StepPolicy::Startup: return "Startup";
    case StepPolicy::Never: return "Never";
  }
  return "Startup";
}
std::string_view debug_name(SourceType t) noexcept {
  return t == SourceType::Server ? "Server" : "Pool";
}

// The result is dereferenced untested because the literal is a text SocketAddr::parse accepts; an
// edited default must stay one.
std::vector<SocketAddr> default_server_listen() { return {*SocketAddr::parse("0.0.0.0:123")}; }
std::vector<SocketAddr> default_nts_listen() { return {*SocketAddr::parse("0.0.0.0:4460")}; }
SocketAddr default_dashboard_listen() { return *SocketAddr::parse("127.0.0.1:8123"); }

// A path built from char8_t text is read as UTF-8 everywhere, whereas plain char would be taken in
// the native narrow encoding on Windows.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

bool ServerConfig::is_allowed(const IpAddr& peer_in) const noexcept {
  const IpAddr peer = peer_in.to_ipv4_mapped().value_or(peer_in);
  for (const IpNet& net : deny) {
    if (net.contains(peer)) return false;
  }
  if (peer.is_loopback()) return true;
  if (allow.empty()) return true;
  for (const IpNet& net : allow) {
    if (net.contains(peer)) return true;
  }
  return false;
}

std::optional<std::string> check(const Config& c) {
  if (c.server.listen.empty()) return "server.listen must not be empty";
  const double st = c.discipline.step_threshold;
  // The range is written positively and then negated so that NaN, for which every ordered
  // comparison is false, is refused as well.
  if (!(std::isfinite(st) && st > 0)) return "discipline.step_threshold must be > 0";
  const double tc = c.discipline.time_constant;
  if (!(tc >= 16 && tc <= 100000)) {
    return "discipline.time_constant must be between 16 and 100000 seconds";
  }
  const double ps = c.server.rate_limit.per_second;
  if (!(ps >= 0) || std::isinf(ps) || c.server.rate_limit.burst == 0) {
    return "server.rate_limit: per_second must be >= 0 and burst >= 1";
  }
  for (const SourceConfig& s : c.source) {
    if (s.nts && s.type != SourceType::Server) {
      return fmt::format("source \"{}\": nts = true requires type = \"server\"", s.address);
    }
    if (!s.nts && s.ca) {
      return fmt::format("source \"{}\": ca is only used with nts = true", s.address);
    }
  }
  if (c.updates.url) {
    const std::string_view url = *c.updates.url;
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      return "updates.url must start with https:// or http://";
    }
  }
  if (c.nts && c.nts->listen.empty()) return "nts.listen must not be empty";
  if (c.local_clock.stratum == 0 || c.local_clock.stratum > 15) {
    return "local_clock.stratum must be 1..=15";
  }
  if (c.source.empty()) {
    if (c.mode == ClockMode::Discipline) {
      return "mode = \"discipline\" needs at least one [[source]]";
    }
    if (!c.local_clock.enabled) return "no time sources: add a [[source]] or enable [local_clock]";
  }
  return std::nullopt;
}

std::expected<Config, ConfigError> Config::from_str(std::string_view text) {
  auto decoded = Config::deserialize(text);
  if (!decoded) return std::unexpected(ConfigError::parse(std::move(decoded).error()));
  if (auto message = check(*decoded)) return std::unexpected(ConfigError::invalid(*message));
  return std::move(*decoded);
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  auto data = velk_platform::read_small_file(path);
  if (!data) return std::unexpected(ConfigError::io(data.error()));
  if (!velk_runtime::valid_utf8(*data)) return std::unexpected(ConfigError::invalid_utf8());
  return from_str(*data);
}

}  // namespace velk_config
