#pragma once
// What the black-box tests of velkctl share: running the program, temporary folders, and fake
// time servers on loopback (plain NTP and NTS with its key exchange) that answer as each test
// tells them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/packet.hpp"
#include "runtime/asio.hpp"

namespace velkctl::testing {

namespace asio = velk_runtime::asio;
using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built velkctl with `args` in `cwd` (the test's folder when empty).
Outcome run_velkctl(const std::vector<std::string>& args, const std::filesystem::path& cwd = {});

// The lines of `text` (split at "\n"; a final line end gives no empty last line).
std::vector<std::string> lines_of(const std::string& text);

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// How a fake server answers one request: the reply datagram, or nothing (no answer).
// `index` counts requests from 1.
using Responder = std::function<std::optional<Bytes>(std::span<const std::uint8_t> request,
                                                     std::size_t index)>;

// A UDP server on its own thread answering every datagram through a responder.
class FakeUdpServer {
public:
  explicit FakeUdpServer(Responder responder,
                         const asio::ip::address& address = asio::ip::make_address("127.0.0.1"));
  ~FakeUdpServer();
  FakeUdpServer(const FakeUdpServer&) = delete;
  FakeUdpServer& operator=(const FakeUdpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // When each request arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const;

private:
  void receive_next();
  Responder responder_;
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint peer_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::thread thread_;
};

// A plain server reply to `request`: mode 4, version 4, leap 0, the request's transmit
// timestamp as origin, receive = now + `offset` s, transmit = receive + `hold` s.
struct ReplyShape {
  std::uint8_t stratum = 2;
  double offset = 0.0;
  double hold = 0.0;
};
velk_core::NtpHeader reply_header(const velk_core::NtpHeader& request, const ReplyShape& shape = {});
Bytes reply_to(std::span<const std::uint8_t> request, const ReplyShape& shape = {});
// A Kiss-o'-Death with the code RATE.
Bytes rate_kiss(std::span<const std::uint8_t> request);

// An NTS server: the key exchange (TLS with the given certificate and key) on a TCP port, which
// names the port of its NTP side; the NTP side answers authenticated replies, NAKs, or nothing.
class FakeNtsServer {
public:
  enum class Answer { Authenticated, Nak, Nothing };
  FakeNtsServer(const std::filesystem::path& cert, const std::filesystem::path& key, Answer answer,
                const asio::ip::address& address = asio::ip::make_address("127.0.0.1"));
  ~FakeNtsServer();
  std::uint16_t ke_port() const noexcept { return ke_port_; }
  std::uint16_t ntp_port() const noexcept { return ntp_->port(); }
  const FakeUdpServer& ntp() const noexcept { return *ntp_; }

private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeUdpServer> ntp_;
  asio::io_context io_;
  std::uint16_t ke_port_ = 0;
  std::thread thread_;
};

}  // namespace velkctl::testing
