// Interop with chronyd as an NTS server: our NTS-KE client against its NTS-KE server, then one
// authenticated NTP exchange and one NAK with the keys and cookies it handed out.
//
//   velk_nts_chrony_interop HOST NTS_KE_PORT CA_FILE
//
// Exit status 0 when everything checked out; messages go to standard error. Keys and cookies
// are never printed, only their counts and sizes.

#include <cstdio>
#include <string>

#include "core/packet.hpp"
#include "core/sample.hpp"
#include "nts/client.hpp"
#include "nts/packet.hpp"
#include "runtime/net.hpp"
#include "runtime/time.hpp"

namespace {

namespace asio = boost::asio;
using velk_runtime::awaitable;
using namespace velk_nts;

int g_failures = 0;

void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++g_failures;
}

// Sends `request` and waits up to 2 s for one datagram, three tries.
awaitable<std::optional<Bytes>> ask(velk_runtime::udp::socket& socket, const Bytes& request) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    co_await socket.async_send(asio::buffer(request), asio::use_awaitable);
    std::array<std::uint8_t, 2049> buf{};
    auto got = co_await velk_runtime::with_timeout(std::chrono::seconds(2),
                                                   velk_runtime::receive(socket, buf, 2048));
    if (got && *got) co_return Bytes(buf.begin(), buf.begin() + (*got)->size);
  }
  co_return std::nullopt;
}

awaitable<void> interop(std::string host, std::uint16_t ke_port, std::string ca) {
  auto config = nts_tls_client_config(std::filesystem::path(ca));
  if (!config) {
    check(false, "client configuration: " + config.error().display());
    co_return;
  }
  auto ke = co_await client::key_exchange(host, ke_port, *config);
  if (!ke) {
    check(false, "key exchange: " + ke.error().display());
    co_return;
  }
  check(!ke->session.cookies.empty(),
        fmt::format("key exchange gave {} cookies of {} bytes; NTP server {} port {}",
                    ke->session.cookies.size(), ke->session.cookies.front().size(), ke->server,
                    ke->port));

  auto ex = co_await asio::this_coro::executor;
  const auto target =
      velk_runtime::udp::endpoint(asio::ip::make_address(ke->server), ke->port);
  auto socket = velk_runtime::connect_udp(ex, target);
  if (!socket) {
    check(false, "udp socket: " + socket.error().message());
    co_return;
  }

  NtsSession session = ke->session;
  const std::size_t before = session.cookies.size();
  const auto t1 = velk_core::ntp_now();
  auto request = packet::build_client_request(session, velk_core::NtpHeader::client_request(t1));
  auto reply = co_await ask(*socket, request->packet);
  const auto t4 = velk_core::ntp_now();
  if (!reply) {
    check(false, "no answer to the NTS request");
    co_return;
  }
  auto header = packet::check_server_response(session, *reply, request->unique_id);
  check(header.has_value(), fmt::format("authenticated reply of {} bytes ({})", reply->size(),
                                        header ? "verified" : debug_name(header.error())));
  if (header) {
    auto sample = velk_core::Sample::from_reply(*header, t1, t4);
    check(sample.has_value(), fmt::format("reply accepted as a sample, stratum {}", header->stratum));
    check(session.cookies.size() == before,
          fmt::format("jar back at {} cookies (was {})", session.cookies.size(), before));
  }

  // A cookie the server cannot open: chronyd answers with a NAK carrying our identifier.
  session.cookies.back()[session.cookies.back().size() / 2] ^= 0x01;
  auto bad = packet::build_client_request(session, velk_core::NtpHeader::client_request(velk_core::ntp_now()));
  auto nak = co_await ask(*socket, bad->packet);
  if (!nak) {
    check(false, "no answer to the request with a bad cookie");
    co_return;
  }
  auto refused = packet::check_server_response(session, *nak, bad->unique_id);
  check(!refused && refused.error() == NtsReplyError::Nak,
        fmt::format("bad cookie answered with a NAK ({})",
                    refused ? "accepted!" : debug_name(refused.error())));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST NTS_KE_PORT CA_FILE\n", argv[0]);
    return 2;
  }
  asio::io_context ctx;
  asio::co_spawn(ctx, interop(argv[1], static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3]),
                 [](std::exception_ptr e) {
                   if (e) {
                     ++g_failures;
                     std::fprintf(stderr, "FAILED: exception\n");
                   }
                 });
  ctx.run();
  return g_failures == 0 ? 0 : 1;
}
