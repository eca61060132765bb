#pragma once
// Test helpers of the engine: a fake upstream NTP server on loopback, a one-shot NTP client, log
// capture and free ports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/address.hpp"
#include "core/packet.hpp"
#include "runtime/asio.hpp"
#include "runtime/log.hpp"

namespace velkd::testing {

// The real time, whatever time source the process has installed.
velk_core::NtpTimestamp real_ntp_now();

// A small UDP responder on loopback with its own thread. Its clock is the real time plus
// `offset`, so it stays put when a simulated clock replaces the process's time.
class FakeUpstream {
public:
  struct Behaviour {
    double offset = 0;           // seconds ahead of the real time
    std::uint8_t stratum = 1;
    velk_core::ReferenceId reference_id{'G', 'P', 'S', 0};
    std::optional<std::string> kiss = std::nullopt;  // answer with this kiss code (stratum 0)
    bool forged_first = false;   // send a datagram with a wrong origin before each reply
    bool forged_only = false;    // send only the datagram with a wrong origin
    std::uint8_t forged_mode = 3;
    std::string bind = "127.0.0.1";  // any loopback address
  };

  explicit FakeUpstream(Behaviour behaviour);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  velk_config::SocketAddr address() const { return address_; }
  int requests() const { return requests_.load(); }

private:
  velk_runtime::asio::awaitable<void> serve();
  Behaviour behaviour_;
  velk_runtime::asio::io_context io_;
  velk_runtime::asio::ip::udp::socket socket_;
  velk_config::SocketAddr address_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// One NTP query to `server` (blocking, up to `timeout`): the reply header and the server's
// offset from the real time.
struct QueryResult {
  velk_core::NtpHeader header;
  double offset = 0;
};
std::optional<QueryResult> query(const velk_config::SocketAddr& server,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

// Captures log lines of the whole process while it exists.
class LogCapture {
public:
  explicit LogCapture(std::string_view filter = "info");
  ~LogCapture();
  std::vector<std::string> lines() const { return sink_->lines(); }
  // Lines that contain every one of `parts`.
  std::size_t count(std::initializer_list<std::string_view> parts) const;
  // Waits until `count(parts) >= n` or `timeout` passed; returns whether it happened.
  bool wait_for(std::initializer_list<std::string_view> parts, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every captured line, for failure messages.
  std::string dump() const;

private:
  std::shared_ptr<velk_runtime::log::MemorySink> sink_;
};

}  // namespace velkd::testing
