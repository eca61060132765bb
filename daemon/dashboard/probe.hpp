#pragma once
// The ping test: a few real NTP requests (optionally NTS-protected after a key exchange) to any
// time server, each reported as one sample. The route runs at most two tests at once, each under
// a time limit of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/dashboard/http.hpp"
#include "daemon/dashboard/routes.hpp"
#include "nts/ke.hpp"
#include "nts/tls.hpp"
#include "runtime/asio.hpp"
#include "runtime/time.hpp"

namespace velkd::probe {

// The outcome of one request of a test.
struct ProbeSample {
  bool ok = false;
  std::optional<double> offset;  // s; the server's clock ahead of ours
  std::optional<double> delay;   // s; round trip, never negative
  std::optional<std::uint8_t> stratum;
  bool authenticated = false;    // the reply was verified with NTS
  std::optional<std::string> error;

  static ProbeSample failure(std::string why);
  nlohmann::ordered_json serialize() const;
  friend bool operator==(const ProbeSample&, const ProbeSample&) = default;
};

struct ProbeResult {
  std::string target;                  // as received, white space trimmed
  std::optional<std::string> address;  // where the requests went; none before a socket connected
  bool nts = false;
  std::optional<std::string> nts_info;  // the key-exchange report
  std::vector<ProbeSample> samples;
  std::optional<std::string> error;     // why no request was made

  static ProbeResult failed(std::string target, bool nts, std::string message);
  static ProbeResult failed_static(std::string target, bool nts, std::string_view message);
  // The members in declared order.
  nlohmann::ordered_json serialize() const;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

inline constexpr std::uint16_t kNtpPort = 123;
inline constexpr std::uint16_t kNtsKePort = 4460;
inline constexpr std::size_t kMaxTargetBytes = 255;
inline constexpr std::uint32_t kMaxSamples = 8;
inline constexpr std::size_t kReceiveBuffer = 2048;
inline constexpr std::string_view kExampleHost = "time.cloudflare.com";

// The first address of a "host:port" text: a socket address as it is, any other host through
// the system resolver, which runs on the blocking pool. Nothing when the look-up fails or finds
// no address. Abandoning the wait leaves the look-up to finish on its own.
velk_runtime::awaitable<std::optional<velk_runtime::asio::ip::udp::endpoint>> resolve_first(
    std::string text);

// The waits of a test and its look-up; tests shorten or replace them, the service uses the
// defaults.
struct ProbeOptions {
  using Resolver = velk_runtime::awaitable<std::optional<velk_runtime::asio::ip::udp::endpoint>> (*)(
      std::string);
  Resolver resolve = resolve_first;
  velk_runtime::Duration key_exchange_limit = std::chrono::seconds(10);
  velk_runtime::Duration reply_wait = std::chrono::seconds(2);
  velk_runtime::Duration pause = std::chrono::milliseconds(300);
  // The TLS client configuration of the key exchange; by default the built-in trust anchors
  // alone (tests trust their own certificate instead).
  std::function<std::expected<velk_nts::TlsClientConfigPtr, velk_nts::KeError>()> tls_config;
};

// One test of `target` with `samples` requests (0 counts as 1, more than 8 as 8). Never fails:
// every problem is the result's `error` or a sample's. Abandoning the wait (cancellation) closes
// the socket and any key-exchange connection.
velk_runtime::awaitable<ProbeResult> run(std::string target, bool nts, std::uint32_t samples,
                                         ProbeOptions options = {});

// Whether `text` (UTF-8) holds a Unicode white-space character anywhere.
bool has_white_space(std::string_view text);

}  // namespace velkd::probe

namespace velkd::dashboard {

// The request body of the ping test.
struct ProbeJson {
  std::string target;
  bool nts = false;
  std::uint32_t samples = 4;
};
// Reads the body value; the error is the reader's reason ("missing field `target`", ...).
std::expected<ProbeJson, std::string> probe_json(const nlohmann::json& body);

struct ProbeRouteOptions {
  velk_runtime::Duration limit = std::chrono::seconds(30);  // the whole test
  probe::ProbeOptions run;
};

// The ping-test route with its limits given; `probe` is this with the defaults.
RouteResult probe_with(Request request, SharedDashboardState state, ProbeRouteOptions options);

}  // namespace velkd::dashboard
