#pragma once
// The run of the time service: turns the configuration into running parts in a fixed order,
// keeps the handle of every task it starts, waits for the stop signal, then stops the tasks in
// start order and gives the operating system's clock back.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "daemon/clock.hpp"
#include "daemon/sources.hpp"
#include "daemon/sync.hpp"
#include "nts/cookie.hpp"
#include "runtime/asio.hpp"
#include "runtime/error.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace velkd {

inline constexpr std::string_view kDaemonTarget = "velkd::daemon";
inline constexpr std::string_view kVersion = "0.1.0";

// What the command line hands the run.
struct DaemonOptions {
  std::filesystem::path config = "riduzud.toml";
  std::vector<velk_config::SocketAddr> listen;  // replaces server.listen when not empty
  std::chrono::seconds source_retry{0};         // retry window of the source set-up
};

// The durations of the engine's tasks; tests shorten them, the service uses the defaults.
struct EngineTiming {
  sources::PollTiming poll;
  sync::SyncTiming sync;
  std::chrono::steady_clock::duration cookie_rotation = std::chrono::hours(24);
};

// Completes when the run is asked to stop. It is awaited once, from the start of the run on.
using StopSignal = velk_runtime::awaitable<void>;

namespace daemon {

// The foreground run's stop signal: the console's Ctrl+C. When the handler cannot be
// installed, it completes at once, so the run stops as if Ctrl+C had been pressed.
StopSignal shutdown_on_ctrl_c();
// The service's stop signal: completes when `notify` is signalled (a signal sent earlier is
// kept and seen at once).
StopSignal shutdown_on_service_stop(std::shared_ptr<velk_runtime::Notify> notify);

// Runs the time service until the stop signal, then shuts it down. An error only comes from a
// failed start-up step; everything started before it has then been stopped again and the
// clock released.
velk_runtime::awaitable<std::expected<void, velk_runtime::Error>> run(DaemonOptions options,
                                                                      StopSignal stop);
velk_runtime::awaitable<std::expected<void, velk_runtime::Error>> run(DaemonOptions options,
                                                                      StopSignal stop,
                                                                      EngineTiming timing);

// Aborts and awaits every task in order, then releases the clock (if any). Never fails.
velk_runtime::awaitable<void> shutdown(std::vector<velk_runtime::TaskHandle> tasks,
                                       std::shared_ptr<SystemClock> clock);

// Whether an NTS-KE connection from `peer` may be served: the NTP server's verdict for the
// same address and lists.
bool ke_peer_allowed(const velk_config::ServerConfig& server,
                     const velk_runtime::asio::ip::address& peer);

// The daily rotation of the NTS cookie keys; runs until aborted. The first rotation comes one
// period after start.
velk_runtime::awaitable<void> rotate_cookie_keys(
    velk_nts::SharedCookieKeys keys,
    std::chrono::steady_clock::duration period = std::chrono::hours(24));

// The folder of the configuration file, which holds the dashboard logins and the update folder.
std::filesystem::path config_dir(const std::filesystem::path& config);

// The UDP port the NTS-KE server announces for `listen` (the effective server.listen): the
// first address's port, or none for 123.
std::optional<std::uint16_t> announced_ntp_port(const std::vector<velk_config::SocketAddr>& listen);

}  // namespace daemon
}  // namespace velkd
