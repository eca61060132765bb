#pragma once
// The configuration file riduzud.toml: its records with their defaults, and loading with
// decoding and the checks that every loaded configuration has passed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/address.hpp"
#include "config/error.hpp"

namespace velk_config {

enum class ClockMode : std::uint8_t { Discipline = 0, ServeOnly = 1 };
enum class StepPolicy : std::uint8_t { Always = 0, Startup = 1, Never = 2 };
enum class SourceType : std::uint8_t { Server = 0, Pool = 1 };

// The display (debug) names: "Discipline", "ServeOnly"; "Always", ...; "Server", "Pool".
std::string_view debug_name(ClockMode m) noexcept;
std::string_view debug_name(StepPolicy p) noexcept;
std::string_view debug_name(SourceType t) noexcept;
// The TOML texts: "discipline", "serve-only"; "always", "startup", "never"; "server", "pool".
std::string_view toml_name(ClockMode m) noexcept;
std::string_view toml_name(StepPolicy p) noexcept;
std::string_view toml_name(SourceType t) noexcept;

// 0.0.0.0:123, 0.0.0.0:4460 and 127.0.0.1:8123.
std::vector<SocketAddr> default_server_listen();
std::vector<SocketAddr> default_nts_listen();
SocketAddr default_dashboard_listen();

struct RateLimitConfig {
  double per_second = 8.0;
  std::uint32_t burst = 16;
  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

struct ServerConfig {
  std::vector<SocketAddr> listen = default_server_listen();
  std::vector<IpNet> allow;
  std::vector<IpNet> deny;
  RateLimitConfig rate_limit;

  // Whether `peer` may be served: an IPv4-mapped peer counts as IPv4; a matching deny entry
  // refuses (loopback too); loopback is then admitted; an empty allow list admits everyone;
  // otherwise a matching allow entry is needed.
  bool is_allowed(const IpAddr& peer) const noexcept;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct SourceConfig {
  SourceType type = SourceType::Server;
  std::string address;
  bool nts = false;
  std::optional<std::filesystem::path> ca;
  std::uint8_t max_servers = 4;
  friend bool operator==(const SourceConfig&, const SourceConfig&) = default;
};

struct LocalClockConfig {
  bool enabled = false;
  std::uint8_t stratum = 10;
  friend bool operator==(const LocalClockConfig&, const LocalClockConfig&) = default;
};

struct DisciplineConfig {
  double step_threshold = 0.128;
  StepPolicy step = StepPolicy::Startup;
  double time_constant = 256.0;
  friend bool operator==(const DisciplineConfig&, const DisciplineConfig&) = default;
};

struct NtsServerConfig {
  std::vector<SocketAddr> listen = default_nts_listen();
  std::filesystem::path cert;
  std::filesystem::path key;
  friend bool operator==(const NtsServerConfig&, const NtsServerConfig&) = default;
};

struct DashboardConfig {
  bool enabled = true;
  SocketAddr listen = default_dashboard_listen();
  std::vector<std::string> hosts;
  friend bool operator==(const DashboardConfig&, const DashboardConfig&) = default;
};

struct UpdatesConfig {
  bool check = true;
  std::optional<std::string> url;
  friend bool operator==(const UpdatesConfig&, const UpdatesConfig&) = default;
};

struct Config {
  ClockMode mode = ClockMode::Discipline;
  ServerConfig server;
  std::vector<SourceConfig> source;
  LocalClockConfig local_clock;
  DisciplineConfig discipline;
  std::optional<NtsServerConfig> nts;
  DashboardConfig dashboard;
  UpdatesConfig updates;

  // Reads the file (a regular file of at most 4 MiB, in UTF-8) and hands its text to from_str.
  static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
  // Parses the TOML text (a leading byte-order mark is skipped), decodes it and runs the checks
  // in their fixed order; the first failure ends the load.
  static std::expected<Config, ConfigError> from_str(std::string_view text);
  // Parses and decodes only (no checks): the decoding error carries the text for its rendering.
  static std::expected<Config, TomlError> deserialize(std::string_view text);

  friend bool operator==(const Config&, const Config&) = default;
};

// The checks of a decoded configuration in their order; the message of the first that fails.
std::optional<std::string> check(const Config& config);

// A path from UTF-8 text, and back (the same on every platform).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace velk_config
