#pragma once
// The upstream servers: their set-up at start (names resolved, pools expanded, NTS sources keyed,
// retries within a window) and the polling task of each server.
//
// The set of sources is fixed once set-up has returned: nothing adds, re-resolves or removes a
// source while the service runs. Each `SourceState` is shared by its polling task, the
// synchronization loop and the dashboard; its status mutex is only ever held for a few field
// updates and never across a wait.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "core/filter.hpp"
#include "core/sample.hpp"
#include "nts/client.hpp"
#include "nts/crypto.hpp"
#include "nts/tls.hpp"
#include "platform/time.hpp"
#include "runtime/asio.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"

namespace velkd {

inline constexpr std::string_view kSourcesTarget = "velkd::sources";

// The time scale of the filters' sample times: seconds on the monotonic clock.
inline double filter_time(velk_platform::MonoTime t) noexcept {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// How fast a sample's error may grow with its age (s per s: the rate error allowed any clock)
// while nothing better is known. The root distance served grows at this rate.
inline constexpr double kAgeGrowth = 1.5e-5;

// What polling learns about one server. Guarded by its `SourceState`'s mutex.
struct SourceStatus {
  velk_core::ClockFilter filter;  // sample times on the `filter_time` scale
  std::optional<velk_platform::MonoTime> last_sample_at;  // when the newest sample was pushed
  std::uint64_t poll = 64;    // seconds between polls once the first polls are done
  std::uint64_t epoch = 0;    // raised by the synchronization loop at every clock step
  bool denied = false;        // the server refused service (DENY or RSTR); never cleared
  // The server's newest answer said it is not synchronized (leap 3 or stratum 16): it is no
  // candidate for selection until it answers with a usable sample again.
  bool unsynchronized = false;
  std::uint8_t reach = 0;     // reachability register: one bit per poll, newest lowest
  // What the synchronization loop knows of how the held offsets still change: at `rate` (s/s),
  // give or take `rate_error` (s/s). An offset's age adds that much uncertainty per second, which
  // weighs age against delay when the sample that stands for the source is chosen.
  double rate = 0;
  double rate_error = kAgeGrowth;
  // Samples taken before this time (`filter_time` scale) no longer stand for the server: a newer
  // answer departed from them by more than their intervals allow, so the server changed (its
  // clock was set, or it runs on its own) and only what it said since counts.
  double since = -std::numeric_limits<double>::infinity();

  // The first sample that still stands for the server.
  std::size_t first() const noexcept { return filter.first_from(since); }
  // The index of the sample that stands for the source at `now`: the synchronization loop's
  // candidate and the dashboard's row.
  std::optional<std::size_t> chosen(velk_platform::MonoTime now) const noexcept {
    return filter.pick(filter_time(now), rate_error, first());
  }
  // The offset of sample `index` as it stands at `now`.
  double offset_now(std::size_t index, velk_platform::MonoTime now) const noexcept {
    return filter.offset_at(index, filter_time(now), rate);
  }
};

// The NTS part of a source.
struct NtsSourceState {
  NtsSourceState(std::string h, velk_nts::TlsClientConfigPtr t, velk_nts::NtsSession s,
                 std::uint16_t p)
      : host(std::move(h)), tls(std::move(t)), session(std::move(s)), port(p) {}

  std::string host;                   // NTS-KE server (an IPv6 address without brackets)
  velk_nts::TlsClientConfigPtr tls;   // built once, reused by every renewal
  mutable std::mutex session_mutex;   // guards `session` only
  std::optional<velk_nts::NtsSession> session;
  std::uint16_t port = 4460;          // NTS-KE port

  template <class F>
  auto with_session(F&& f) {
    std::lock_guard lock(session_mutex);
    return std::forward<F>(f)(session);
  }
};

// One upstream NTP server. `name`, `nts` and `address` never change after creation.
struct SourceState {
  SourceState(std::string n, velk_config::SocketAddr a) : name(std::move(n)), address(a) {}

  std::string name;                   // the entry's address text as written
  std::optional<NtsSourceState> nts;  // present for NTS entries
  velk_config::SocketAddr address;    // the server that is polled

  // Runs `f` on the status under its lock.
  template <class F>
  auto with_status(F&& f) {
    std::lock_guard lock(status_mutex_);
    return std::forward<F>(f)(status_);
  }
  SourceStatus status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
  }

private:
  mutable std::mutex status_mutex_;
  SourceStatus status_;
};

using SharedSource = std::shared_ptr<SourceState>;

// The display text of an I/O error: an operating-system error as "message (os error N)".
std::string io_text(const velk_runtime::error_code& ec);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits "host", "host:port", "[v6]" or "[v6]:port" (completed with `default_port` first) at its
// last ':'; brackets are stripped from both ends of the host. Nothing when the port is not a
// decimal 0..65535.
std::optional<HostPort> split_host_port(std::string_view text, std::uint16_t default_port);
// The same after trimming white space (every Unicode White_Space character) from both ends.
std::optional<HostPort> split_host_port_trimmed(std::string_view text, std::uint16_t default_port);

// The host lookup: a socket address text gives just that address; "host:port" the resolver's
// addresses in its order. The error is the I/O error's text. Abandoning the wait (abort) leaves
// the resolution to finish on its own.
velk_runtime::awaitable<std::expected<std::vector<velk_config::SocketAddr>, std::string>>
lookup_host(std::string text);

namespace sources {

// The retry delays of set-up: 2 s, doubled after every wait, at most 30 s.
inline constexpr std::chrono::seconds kFirstRetryDelay{2};
inline constexpr std::chrono::seconds kMaxRetryDelay{30};
std::chrono::seconds next_retry_delay(std::chrono::seconds delay) noexcept;
// Whether a retry wait of `delay` starting at `now` still fits the deadline (ending exactly at
// the deadline does).
bool retry_fits(velk_platform::MonoTime now, std::optional<velk_platform::MonoTime> deadline,
                std::chrono::seconds delay) noexcept;
// The waits set-up makes for an entry that fails at once on every pass, for a retry window.
std::vector<std::chrono::seconds> retry_schedule(std::chrono::seconds window);

// What set-up calls outside itself; tests replace them.
struct SetupHooks {
  using Lookup = std::function<velk_runtime::awaitable<
      std::expected<std::vector<velk_config::SocketAddr>, std::string>>(std::string)>;
  using KeyExchange = std::function<velk_runtime::awaitable<
      std::expected<velk_nts::KeResult, velk_nts::KeError>>(std::string, std::uint16_t,
                                                            velk_nts::TlsClientConfigPtr)>;
  using Sleep = std::function<velk_runtime::awaitable<void>(velk_runtime::Duration)>;

  Lookup lookup = lookup_host;
  KeyExchange key_exchange = velk_nts::client::key_exchange;
  Sleep sleep = velk_runtime::sleep_for;
};

// Builds the sources of the `[[source]]` entries (in file order), retrying failed entries while
// the retry window lasts. Never fails; the result may be empty.
velk_runtime::awaitable<std::vector<SharedSource>> setup_sources(
    std::vector<velk_config::SourceConfig> entries, std::chrono::seconds retry_window,
    SetupHooks hooks = {});

// The result of one poll.
struct PollOutcome {
  struct Sample {
    velk_core::Sample sample;
  };
  struct RateLimited {};
  struct Denied {
    std::string code;
  };
  struct Failed {
    std::string why;
    bool unsynchronized = false;  // the server answered that it is not synchronized
  };
  struct NtsProblem {
    std::string why;
  };
  std::variant<Sample, RateLimited, Denied, Failed, NtsProblem> value;
};

// The durations of polling. Tests shorten them; the service uses the defaults.
struct PollTiming {
  velk_runtime::Duration first_interval = std::chrono::seconds(2);  // after each of the first 3 polls
  velk_runtime::Duration reply_timeout = std::chrono::seconds(2);
  bool jitter = true;  // add 0..999 ms to every wait
  // The unit of `SourceStatus::poll`.
  velk_runtime::Duration poll_unit = std::chrono::seconds(1);
};

// A kiss code as text: its 4 bytes decoded as UTF-8, invalid sequences as U+FFFD.
std::string kiss_code_text(const velk_core::ReferenceId& code);

// The outcome of a reply that passed the transport checks (NTS replies: their authentication),
// or nothing when the datagram is to be ignored (its origin is not `origin`, the transmit
// timestamp the request carried). `t1` is when the request left, `t4` when the reply arrived.
std::optional<PollOutcome> judge_reply(const velk_core::NtpHeader& header,
                                       velk_core::NtpTimestamp origin, velk_core::NtpTimestamp t1,
                                       velk_core::NtpTimestamp t4);

// Records a poll's outcome in the status (reach, filter, poll, denied) and logs it; returns the
// wait before the next poll, or nothing when the source is denied. `epoch_at_poll` is the
// status's epoch when the poll began; `count` the polls completed before this one.
std::optional<velk_runtime::Duration> record_outcome(SourceState& source, const PollOutcome& outcome,
                                                     std::uint64_t epoch_at_poll,
                                                     std::uint32_t count,
                                                     const PollTiming& timing = {});

// The polling task of one source; ends by itself only when its socket cannot be set up or the
// server denied service.
velk_runtime::awaitable<void> poll_source(SharedSource source,
                                          std::shared_ptr<velk_runtime::Notify> notify,
                                          PollTiming timing = {});

}  // namespace sources
}  // namespace velkd
