/*
 * Runs a scripted NTP server and a one-shot client over loopback UDP, and collects the process's
 * log lines for tests to search. The server answers on its own thread, one request at a time,
 * shaping its answers by a behaviour fixed at construction. The client sends one request and works
 * out the offset from the reply. Both take the time from the same real clock helper, so a
 * simulated process clock shifts neither.
 */
#include "daemon/tests/upstream.hpp"

#include <fmt/format.h>

#include "config/asio_address.hpp"
#include "platform/time.hpp"

namespace velkd::testing {

namespace asio = velk_runtime::asio;
using asio::ip::udp;

velk_core::NtpTimestamp real_ntp_now() {
  return velk_core::ntp_from_wall(velk_platform::real_time_source().wall_now());
}

FakeUpstream::FakeUpstream(Behaviour behaviour)
    : behaviour_(std::move(behaviour)),
      socket_(io_, udp::endpoint(asio::ip::make_address(behaviour_.bind), 0)),
      address_(velk_config::from_endpoint(socket_.local_endpoint())) {
  // The coroutine is queued before the thread starts, because `run()` returns at once when it has
  // no work. Port 0 above lets the system pick the port, which `address_` then reads back from the
  // bound socket.
  asio::co_spawn(io_, serve(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeUpstream::~FakeUpstream() {
  // `serve()` keeps a receive pending, so without this stop `run()` would not return and the join
  // would hang.
  io_.stop();
  thread_.join();
}

asio::awaitable<void> FakeUpstream::serve() {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    udp::endpoint peer;
    const std::size_t n =
        co_await socket_.async_receive_from(asio::buffer(buffer), peer, asio::use_awaitable);
    const auto request = velk_core::NtpHeader::parse(std::span(buffer.data(), n));
    if (!request) continue;
    // Counted before the reply goes out, so a client that holds its answer already finds itself in
    // `requests()`. Datagrams that do not parse are not counted.
    ++requests_;
    const velk_core::NtpTimestamp now = velk_core::ntp_add_seconds(real_ntp_now(), behaviour_.offset);
    velk_core::NtpHeader reply;
    reply.leap = 0;
    reply.version = 4;
    reply.mode = 4;
    reply.stratum = behaviour_.stratum;
    reply.poll = request->poll;
    reply.precision = -20;
    reply.root_delay = velk_core::seconds_to_ntp_short(0.001);
    reply.root_dispersion = velk_core::seconds_to_ntp_short(0.001);
    reply.reference_id = behaviour_.reference_id;
    reply.reference = now;
    reply.origin = request->transmit;
    reply.receive = now;
    reply.transmit = now;
    if (behaviour_.kiss) {
      reply.leap = 3;
      reply.stratum = 0;
      for (std::size_t i = 0; i < 4 && i < behaviour_.kiss->size(); ++i) {
        reply.reference_id[i] = static_cast<std::uint8_t>((*behaviour_.kiss)[i]);
      }
    }
    if (behaviour_.forged_first || behaviour_.forged_only) {
      velk_core::NtpHeader forged = reply;
      forged.mode = behaviour_.forged_mode;
      // Only mode and origin can differ from the real reply, so these are the fields by which a
      // client can tell the two apart. `query()` compares the origin with its own t1.
      forged.origin = request->transmit + 12345;
      const auto bytes = forged.serialize();
      co_await socket_.async_send_to(asio::buffer(bytes), peer, asio::use_awaitable);
      if (behaviour_.forged_only) continue;
    }
    const auto bytes = reply.serialize();
    co_await socket_.async_send_to(asio::buffer(bytes), peer, asio::use_awaitable);
  }
}

std::optional<QueryResult> query(const velk_config::SocketAddr& server,
                                 std::chrono::milliseconds timeout) {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const velk_core::NtpTimestamp t1 = real_ntp_now();
  const auto request = velk_core::NtpHeader::client_request(t1).serialize();
  socket.send_to(asio::buffer(request), velk_config::to_udp_endpoint(server));
  std::array<std::uint8_t, 2048> buffer{};
  std::optional<QueryResult> result;
  // Only one receive is posted, so the first datagram decides: one with a foreign origin gives no
  // result even if a good one follows.
  socket.async_receive(asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t n) {
    if (ec) return;
    const velk_core::NtpTimestamp t4 = real_ntp_now();
    const auto reply = velk_core::NtpHeader::parse(std::span(buffer.data(), n));
    if (!reply || reply->origin != t1) return;
    // Averaging cancels equal path delays. With a server 2 s ahead and 0.01 s each way, t1 = 100,
    // receive = transmit = 102.01 and t4 = 100.02, so (2.01 + 1.99) / 2 = 2.
    const double offset = (velk_core::ntp_diff(reply->receive, t1) +
                           velk_core::ntp_diff(reply->transmit, t4)) / 2;
    result = QueryResult{*reply, offset};
  });
  io.run_for(timeout);
  return result;
}

std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The socket closes on return, which lets the caller bind the port but also leaves it
  // unreserved.
  return socket.local_endpoint().port();
}

LogCapture::LogCapture(std::string_view filter)
    : sink_(std::make_shared<velk_runtime::log::MemorySink>()) {
  velk_runtime::log::install({*velk_runtime::log::Filter::parse(filter), sink_, false});
}

LogCapture::~LogCapture() { velk_runtime::log::uninstall(); }

std::size_t LogCapture::count(std::initializer_list<std::string_view> parts) const {
  std::size_t n = 0;
  for (const auto& line : sink_->lines()) {
    // Starts true, so an empty `parts` counts every line.
    bool all = true;
    for (const auto part : parts) all = all && line.find(part) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

bool LogCapture::wait_for(std::initializer_list<std::string_view> parts, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (count(parts) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a line that arrived during the final sleep, and makes a zero timeout
  // still check once.
  return count(parts) >= n;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& line : sink_->lines()) out += line;
  return out;
}

}  // namespace velkd::testing
