/*
 * Starts velkctl as a child process, handles temporary files and runs the fake time servers. Each
 * server has its own io_context and thread: the constructor binds and queues the first work before
 * the thread starts, and the destructor stops the context and joins. The NTS server pairs a key
 * exchange listener with a FakeUdpServer, and both use the same cookie keys, so a cookie handed
 * out by the exchange can be opened on the NTP side.
 */
#include "ctl/tests/harness.hpp"

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/process.hpp>

#include "nts/cookie.hpp"
#include "nts/packet.hpp"
#include "nts/server.hpp"
#include "nts/tls.hpp"
#include "runtime/net.hpp"
#include "runtime/task.hpp"

namespace velkctl::testing {

namespace bp = boost::process;
using udp = asio::ip::udp;

Outcome run_velkctl(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  asio::io_context io;
  std::future<std::string> out;
  std::future<std::string> err;
  bp::child child(bp::exe = VELKCTL_EXE, bp::args = args,
                  bp::start_dir = (cwd.empty() ? std::filesystem::current_path() : cwd).string(),
                  bp::std_in.close(), bp::std_out > out, bp::std_err > err, io);
  // Collects both streams until the child has closed them. Waiting for the exit first could hang,
  // with the child blocked on a full pipe.
  io.run();
  child.wait();
  return {child.exit_code(), out.get(), err.get()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a line end still counts: "a\nb" gives two lines, "a\n" one, and an empty
    // line in the middle is kept.
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TempDir::TempDir() {
  std::random_device rd;
  // create_directories does not complain about a folder that already exists, so keeping test runs
  // apart rests on these two random numbers.
  path_ = std::filesystem::temp_directory_path() /
          ("velkctl_test_" + std::to_string(rd()) + "_" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// ---- plain UDP fake -------------------------------------------------------------------------

FakeUdpServer::FakeUdpServer(Responder responder, const asio::ip::address& address)
    : responder_(std::move(responder)), socket_(io_) {
  // Port 0 lets the system pick a free port, which is then read back from the socket.
  auto bound = velk_runtime::bind_udp(io_.get_executor(), udp::endpoint(address, 0));
  if (!bound) throw std::runtime_error("binding the fake server: " + bound.error().message());
  socket_ = std::move(*bound);
  port_ = socket_.local_endpoint().port();
  // Must be queued before the thread starts: run() returns at once when there is no work.
  receive_next();
  thread_ = std::thread([this] { io_.run(); });
}

FakeUdpServer::~FakeUdpServer() {
  io_.stop();
  // The thread uses the members, so it has to end before they are destroyed.
  thread_.join();
}

std::vector<std::chrono::steady_clock::time_point> FakeUdpServer::arrivals() const {
  // The server thread appends while the test reads, so the caller gets a copy made under the lock.
  std::lock_guard lock(mutex_);
  return arrivals_;
}

void FakeUdpServer::receive_next() {
  socket_.async_receive_from(
      asio::buffer(buffer_), peer_, [this](velk_runtime::error_code ec, std::size_t n) {
        // Ends the chain of receives; after other errors the next receive is still queued.
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
          std::size_t index;
          {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(std::chrono::steady_clock::now());
            // Taken after the push, so the first request has index 1.
            index = arrivals_.size();
          }
          // Runs outside the lock, so a slow responder does not hold up arrivals(). The request is
          // already recorded, even if no answer follows.
          if (auto reply = responder_(std::span<const std::uint8_t>(buffer_.data(), n), index)) {
            velk_runtime::error_code sec;
            // A send error is dropped; to the client it looks like a missing answer.
            socket_.send_to(asio::buffer(*reply), peer_, 0, sec);
          }
        }
        // Queued only after the reply has gone out, because buffer_ and peer_ are reused by the
        // next receive.
        receive_next();
      });
}

velk_core::NtpHeader reply_header(const velk_core::NtpHeader& request, const ReplyShape& shape) {
  velk_core::NtpHeader h;
  h.leap = 0;
  h.version = 4;
  h.mode = 4;
  h.stratum = shape.stratum;
  h.poll = request.poll;
  h.precision = -20;
  h.root_delay = 0x00000100;
  h.root_dispersion = 0x00000200;
  h.reference_id = {127, 0, 0, 1};
  const velk_core::NtpTimestamp now = velk_core::ntp_now();
  h.reference = now;
  h.origin = request.transmit;
  // Only the timestamps are shifted; nothing waits. With offset 0.5 and hold 0.1, receive is now +
  // 0.5 and transmit now + 0.6, so a client with no network delay computes (0.5 + 0.6) / 2 = 0.55
  // s.
  h.receive = velk_core::ntp_add_seconds(now, shape.offset);
  h.transmit = velk_core::ntp_add_seconds(h.receive, shape.hold);
  return h;
}

Bytes reply_to(std::span<const std::uint8_t> request, const ReplyShape& shape) {
  auto parsed = velk_core::NtpHeader::parse(request);
  if (!parsed) return {};
  const auto wire = reply_header(*parsed, shape).serialize();
  return Bytes(wire.begin(), wire.end());
}

Bytes rate_kiss(std::span<const std::uint8_t> request) {
  auto parsed = velk_core::NtpHeader::parse(request);
  if (!parsed) return {};
  // Starts from a normal reply so that the origin still echoes the request's transmit timestamp
  // and the client can match the two.
  velk_core::NtpHeader h = reply_header(*parsed);
  h.leap = 3;
  h.stratum = 0;
  h.reference_id = {'R', 'A', 'T', 'E'};
  const auto wire = h.serialize();
  return Bytes(wire.begin(), wire.end());
}

// ---- NTS fake -------------------------------------------------------------------------------

struct FakeNtsServer::State {
  velk_nts::SharedCookieKeys keys = velk_nts::CookieKeys::generate_shared();
};

FakeNtsServer::FakeNtsServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                             Answer answer, const asio::ip::address& address)
    : state_(std::make_shared<State>()) {
  ntp_ = std::make_unique<FakeUdpServer>(
      [state = state_, answer](std::span<const std::uint8_t> request,
                               std::size_t) -> std::optional<Bytes> {
        auto header = velk_core::NtpHeader::parse(request);
        auto opened = velk_nts::packet::open_client_request(request, *state->keys);
        // A request that does not parse or whose protected part does not open gets no answer in
        // any mode, so a NAK goes only to a request that was valid.
        if (!header || !opened || answer == Answer::Nothing) return std::nullopt;
        if (answer == Answer::Nak) return velk_nts::packet::build_nts_nak(*header, opened->unique_id);
        return velk_nts::packet::build_server_response(reply_header(*header), *opened,
                                                       *state->keys);
      },
      address);

  auto tls = velk_nts::ke_tls_config(cert, key);
  if (!tls) throw std::runtime_error("the NTS-KE server refused the certificate: " + tls.error().display());
  // The NTP side must exist by now, since the exchange tells clients its port. The callback
  // accepts every client address.
  auto server = std::make_shared<velk_nts::KeServer>(
      *tls, state_->keys, [](const asio::ip::address&) { return true; }, ntp_->port());
  auto listener = velk_runtime::listen_tcp(io_.get_executor(), asio::ip::tcp::endpoint(address, 0));
  if (!listener) throw std::runtime_error("listening: " + listener.error().message());
  // Read before the listener is moved into the serving task.
  ke_port_ = listener->local_endpoint().port();
  velk_runtime::spawn(io_.get_executor(),
                      velk_nts::server::serve(std::move(*listener), std::move(server)),
                      "fake NTS-KE listener");
  thread_ = std::thread([this] { io_.run(); });
}

FakeNtsServer::~FakeNtsServer() {
  // Ends the key exchange thread only; the NTP side stops in its own destructor when ntp_ is
  // destroyed.
  io_.stop();
  thread_.join();
}

}  // namespace velkctl::testing
