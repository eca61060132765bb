#include "ctl/query.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "config/address.hpp"
#include "config/asio_address.hpp"
#include "core/filter.hpp"
#include "core/packet.hpp"
#include "core/sample.hpp"
#include "ctl/cli.hpp"
#include "nts/client.hpp"
#include "nts/packet.hpp"
#include "nts/tls.hpp"
#include "platform/os.hpp"
#include "runtime/asio.hpp"
#include "runtime/net.hpp"

namespace velkctl {

namespace asio = velk_runtime::asio;
using udp = asio::ip::udp;
using velk_runtime::Error;

namespace {

constexpr std::uint16_t kNtpPort = 123;
constexpr std::uint16_t kKePort = 4460;
constexpr std::size_t kReceiveBuffer = 2048;
// The longest wait for one reply. A missed reply skips the pause between samples, so four samples
// that all time out take about 8 seconds.
constexpr auto kReadTimeout = std::chrono::seconds(2);
constexpr auto kPause = std::chrono::milliseconds(500);

// The standard form of an Asio error: the system's own errors keep the system category (on
// Windows Boost's converted category is not std::system_category), so they show with their
// number; others (the resolver's) keep their text.
std::error_code standard_code(const velk_runtime::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return {ec.value(), std::system_category()};
  }
  if (ec.category() == boost::system::generic_category()) {
    return {ec.value(), std::generic_category()};
  }
  return std::error_code(ec);
}

// The returned value converts to an expected of any value type with this Error, so callers can
// return it directly.
std::unexpected<Error> os_failure(const velk_runtime::error_code& ec) {
  return std::unexpected(velk_runtime::to_error(standard_code(ec)));
}

// Flushed line by line so that progress shows while sampling goes on, also when the output is a
// pipe.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Receives one datagram on the connected socket, waiting at most `limit`, with its age when the
// socket has receive timestamps on. A datagram longer than the buffer is cut to it. The socket's
// own context runs only while this waits. Running out of time is reported as the system's
// "timed out" error.
std::expected<velk_runtime::Datagram, velk_runtime::error_code> receive_within(
    asio::io_context& io, udp::socket& socket, std::span<std::uint8_t> buffer,
    std::chrono::steady_clock::duration limit) {
  // Stays empty until the coroutine's handler stores a result, which is how a finished receive is
  // told from a timeout.
  std::optional<std::expected<velk_runtime::Datagram, velk_runtime::error_code>> done;
  asio::co_spawn(io, velk_runtime::receive(socket, buffer, buffer.size()),
                 [&done](std::exception_ptr e,
                         std::expected<velk_runtime::Datagram, velk_runtime::error_code> r) {
                   if (!e) done.emplace(std::move(r));
                 });
  // The context stops when it runs out of work, as it did at the end of the previous receive.
  // Without the restart, run_for would return at once and later samples would look timed out.
  io.restart();
  // Returns as soon as the receive completes, since no other work is left; the full limit passes
  // only when nothing arrives.
  io.run_for(limit);
  // The pending coroutine still refers to the socket, the buffer and `done`. Cancelling it and
  // running the context again lets it finish before this function returns; otherwise it could
  // resume later and write through a dead reference. A datagram that completes during this step is
  // still reported as a timeout.
  if (!done) {
    velk_runtime::error_code ignored;
    socket.cancel(ignored);
    io.restart();
    io.run();
    return std::unexpected(velk_runtime::error_code(asio::error::timed_out));
  }
  return *done;
}

}  // namespace

// A colon in a host means an IPv6 literal, which needs brackets to keep its own colons apart from
// the one before the port.
bool host_needs_brackets(std::string_view host) noexcept {
  return host.find(':') != std::string_view::npos;
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> split_host_port(
    std::string_view text) {
  // The last colon separates the port, so earlier ones stay in the host: "[a:b]:123" gives "a:b"
  // and 123. Text without a colon is refused, which is why callers add a default port first.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid address"));
  std::string_view host = text.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  // The limit of 65535 makes the narrowing to 16 bits below lossless.
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!port) return std::unexpected(port.error());
  return std::pair<std::string, std::uint16_t>{std::string(host),
                                               static_cast<std::uint16_t>(*port)};
}

std::expected<void, Error> query_key_exchange(const std::string& server, std::uint32_t samples,
                                              const std::optional<std::filesystem::path>& ca) {
  // 1. The single-threaded runtime of the exchange.
  std::optional<asio::io_context> runtime;
  // Constructing the context can throw; the optional lets it be built inside the try block and
  // still live for the rest of the function.
  try {
    runtime.emplace(1);
  } catch (const boost::system::system_error& e) {
    return os_failure(e.code());
  }

  // 2, 3. Host and port of the key-exchange server.
  auto host_port = split_host_port(velk_config::with_default_port(server, kKePort));
  if (!host_port) return std::unexpected(Error(host_port.error()));
  // These names refer into host_port, which must stay alive and unchanged until the exchange has
  // finished.
  const auto& [host, port] = *host_port;

  // 4. TLS client configuration (the built-in roots plus --ca).
  auto tls = velk_nts::nts_tls_client_config(ca);
  if (!tls) return std::unexpected(to_error(tls.error()));

  // 5. The exchange under its deadline, run to completion.
  std::optional<std::expected<velk_nts::KeResult, velk_nts::KeError>> outcome;
  // An exception from the coroutine is kept here and rethrown after run returns, outside the
  // handler.
  std::exception_ptr failure;
  asio::co_spawn(*runtime, velk_nts::client::key_exchange(host, port, *tls),
                 [&](std::exception_ptr e, std::expected<velk_nts::KeResult, velk_nts::KeError> r) {
                   failure = e;
                   if (!e) outcome.emplace(std::move(r));
                 });
  // Returns once the coroutine has ended and its handler has run. Either `failure` or `outcome` is
  // then set, so after the rethrow test `outcome` can be dereferenced.
  runtime->run();
  if (failure) std::rethrow_exception(failure);
  if (!*outcome) {
    return std::unexpected(to_error(outcome->error()).wrap(fmt::format("NTS-KE with {}:{}", host, port)));
  }
  velk_nts::KeResult result = std::move(**outcome);

  // 6. Its line.
  print_line(fmt::format("NTS-KE {}:{}: OK, {} cookies, NTP server {}:{}", host, port,
                         result.session.cookies.size(), result.server, result.port));

  // 7. The query against the NTP server it names.
  const std::string target = host_needs_brackets(result.server)
                                 ? fmt::format("[{}]:{}", result.server, result.port)
                                 : fmt::format("{}:{}", result.server, result.port);
  // The target always carries a port, so the default of 123 is not applied. The session is moved
  // because the sampling loop builds its requests from it.
  return run_query(target, samples, std::move(result.session));
}

std::expected<std::vector<velk_config::SocketAddr>, std::error_code> system_resolve(
    const std::string& host, std::uint16_t port) {
  // Needed only to construct the resolver; the lookup below is synchronous, so this context is
  // never run.
  asio::io_context io(1);
  udp::resolver resolver(io);
  velk_runtime::error_code ec;
  const auto results =
      resolver.resolve(host, std::to_string(port), udp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(standard_code(ec));
  std::vector<velk_config::SocketAddr> out;
  // Keeps the resolver's order, which matters because run_query uses the first address only.
  for (const auto& r : results) out.push_back(velk_config::from_endpoint(r.endpoint()));
  return out;
}

std::expected<void, Error> run_query(const std::string& server, std::uint32_t samples,
                                     std::optional<velk_nts::NtsSession> session,
                                     const Resolve& resolve) {
  asio::io_context io(1);

  // 1, 2. The target and its first address.
  const std::string target = velk_config::with_default_port(server, kNtpPort);
  const auto resolving = [&](Error e) { return std::unexpected(std::move(e).wrap("resolving " + target)); };
  auto host_port = split_host_port(target);
  if (!host_port) return resolving(Error(host_port.error()));
  const auto results = resolve(host_port->first, host_port->second);
  if (!results) return resolving(velk_runtime::to_error(results.error()));
  if (results->empty()) return std::unexpected(Error("no address for " + target));
  const udp::endpoint address = velk_config::to_udp_endpoint(results->front());
  velk_runtime::error_code ec;

  // 3. One socket for every request (a mapped address is reached at the IPv4 address it maps).
  auto opened = velk_runtime::client_udp(io.get_executor(), address);
  if (!opened) return os_failure(opened.error().ec);
  udp::socket socket = std::move(*opened);

  velk_core::ClockFilter filter;
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  std::uint8_t last_stratum = 0;

  // 4. The samples.
  for (std::uint32_t i = 0; i < samples;) {
    const velk_core::NtpTimestamp t1 = velk_core::ntp_now();
    const velk_core::NtpHeader header = velk_core::NtpHeader::client_request(t1);

    std::optional<velk_nts::packet::ClientRequest> protected_request;
    std::array<std::uint8_t, velk_core::kHeaderSize> plain{};
    std::span<const std::uint8_t> request;
    if (session) {
      protected_request = velk_nts::packet::build_client_request(*session, header);
      if (!protected_request) return std::unexpected(Error("out of NTS cookies"));
      request = protected_request->packet;
    } else {
      plain = header.serialize();
      request = plain;
    }

    socket.send(asio::buffer(request.data(), request.size()), 0, ec);
    if (ec) return os_failure(ec);

    auto received = receive_within(io, socket, buffer, kReadTimeout);
    ++i;
    if (!received) {
      print_line(fmt::format("sample {}: no reply ({})", i,
                             velk_platform::os_error_text(standard_code(received.error()))));
      continue;
    }
    // The reply arrived when the system stamped it, before this program got to read it.
    const velk_core::NtpTimestamp t4 =
        velk_core::ntp_earlier(velk_core::ntp_from_wall(received->read_at), received->age_ns);
    const std::span<const std::uint8_t> reply(buffer.data(), received->size);

    velk_core::NtpHeader reply_header;
    if (session) {
      auto checked = velk_nts::packet::check_server_response(*session, reply,
                                                             protected_request->unique_id);
      if (!checked) {
        print_line(fmt::format("sample {}: rejected NTS response ({})", i,
                               velk_nts::debug_name(checked.error())));
        continue;
      }
      reply_header = *checked;
    } else {
      auto parsed = velk_core::NtpHeader::parse(reply);
      if (!parsed) return std::unexpected(to_error(parsed.error()));
      reply_header = *parsed;
    }

    auto sample = velk_core::Sample::from_reply(reply_header, t1, t4);
    if (!sample) {
      print_line(fmt::format("sample {}: rejected ({})", i, velk_core::debug_text(sample.error())));
    } else {
      print_line(fmt::format("sample {}: offset {:+.6f} s  delay {:.6f} s  stratum {}{}", i,
                             sample->offset, sample->delay, sample->stratum,
                             session ? "  [NTS authenticated]" : ""));
      last_stratum = sample->stratum;
      filter.push(*sample);
    }
    if (i < samples) std::this_thread::sleep_for(kPause);
  }

  // 5, 6. The summary.
  const auto best = filter.best();
  if (!best) {
    return std::unexpected(Error(fmt::format("no valid samples from {}", velk_runtime::endpoint_text(address))));
  }
  print_line("");
  print_line(fmt::format("{}: offset {:+.6f} s, delay {:.6f} s, jitter {:.6f} s, stratum {}{}",
                         velk_runtime::endpoint_text(address), best->offset, best->delay,
                         filter.jitter(), last_stratum, session ? ", NTS" : ""));
  return {};
}

}  // namespace velkctl
