#include "nts/server.hpp"

#include <openssl/ssl.h>

#include "nts/tls_context.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace velk_nts::server {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace log = velk_runtime::log;
using tcp = asio::ip::tcp;
using velk_runtime::awaitable;

namespace {

constexpr std::string_view kTarget = "velk_nts::server";
constexpr std::size_t kReadPiece = 1024;

std::unexpected<KeError> io(const velk_runtime::error_code& ec) {
  return std::unexpected(KeError::io(detail::io_error_text(ec)));
}

// An error response whose sending is best effort.
awaitable<void> send_quietly(ssl::stream<tcp::socket>& stream, const Bytes& message) {
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (!ec) (void)co_await detail::shutdown_tls(stream);
}

}  // namespace

awaitable<std::expected<void, KeError>> handle_connection(tcp::socket socket,
                                                          std::shared_ptr<KeServer> server) {
  ssl::stream<tcp::socket> stream(std::move(socket), server->tls->context);

  // 1. Handshake; a client offering ALPN without "ntske/1" is refused by the TLS layer with
  //    alert 120 and ends here too.
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return io(hec);

  // 2. A client that offered no ALPN at all gets through the handshake; refuse it here.
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &alpn, &alpn_len);
  if (alpn == nullptr ||
      std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != kAlpnNtske) {
    co_return std::unexpected(KeError::protocol("client did not offer ALPN ntske/1"));
  }

  // 3. The request, parsed from the start of the buffer after every read.
  Bytes buffer;
  std::vector<KeRecord> records;
  for (;;) {
    const std::size_t old = buffer.size();
    buffer.resize(old + kReadPiece);
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + old, kReadPiece),
                                                    asio::as_tuple(asio::use_awaitable));
    buffer.resize(old + n);
    if (rec) {
      if (detail::closed_cleanly(rec)) {
        co_return std::unexpected(KeError::protocol("client closed before End of Message"));
      }
      co_return io(rec);
    }
    ke::ParseResult parsed = ke::parse_records(buffer);
    if (parsed.failed()) {
      // 4. Unparsable: Error 1, best effort, and the connection counts as failed.
      co_await send_quietly(stream, ke::error_response(1));
      co_return std::unexpected(std::move(*parsed.error));
    }
    if (parsed.complete()) {
      records = std::move(parsed.records);
      break;
    }
  }

  // 5.-7. The response: an Error record for a refused request, else eight fresh cookies.
  Bytes response;
  if (const auto code = ke::check_client_request(records)) {
    response = ke::error_response(*code);
  } else {
    auto keys = export_nts_keys(stream.native_handle());
    if (!keys) co_return std::unexpected(KeError::tls(keys.error()));
    std::vector<Bytes> cookies;
    cookies.reserve(kCookiesPerResponse);
    for (std::size_t i = 0; i < kCookiesPerResponse; ++i) {
      const Cookie c = seal_cookie(*server->cookie_keys, keys->c2s, keys->s2c);
      cookies.emplace_back(c.begin(), c.end());
    }
    response = ke::server_response(std::move(cookies), server->ntp_port);
  }

  // 8. Send it; 9. shut down (close_notify, then the TCP write side).
  auto [wec, n] =
      co_await asio::async_write(stream, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wec) co_return io(wec);
  if (auto sec = co_await detail::shutdown_tls(stream)) co_return io(sec);
  co_return std::expected<void, KeError>{};
}

awaitable<void> connection_task(tcp::socket stream, tcp::endpoint peer,
                                std::shared_ptr<KeServer> server,
                                velk_runtime::Semaphore::Permit permit,
                                std::chrono::steady_clock::duration deadline) {
  auto outcome =
      co_await velk_runtime::with_timeout(deadline, handle_connection(std::move(stream), server));
  if (!outcome) {
    server->failed.fetch_add(1);
    VELK_DEBUG(kTarget, "NTS-KE timed out", log::display("peer", detail::endpoint_text(peer)));
  } else if (*outcome) {
    server->completed.fetch_add(1);
    VELK_DEBUG(kTarget, "NTS-KE completed", log::display("peer", detail::endpoint_text(peer)));
  } else {
    server->failed.fetch_add(1);
    VELK_DEBUG(kTarget, "NTS-KE failed", log::display("peer", detail::endpoint_text(peer)),
               log::text("error", outcome->error().display()));
  }
  (void)permit;  // given back when this frame ends
}

awaitable<void> serve(tcp::acceptor listener, std::shared_ptr<KeServer> server) {
  velk_runtime::Semaphore permits(listener.get_executor(), kPermitsPerListener);
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;  // the task is being aborted
      VELK_DEBUG(kTarget, "NTS-KE accept error", log::text("error", detail::io_error_text(ec)));
      // A lasting error (no free handles) would otherwise spin.
      co_await velk_runtime::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    velk_runtime::error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    if (pec) continue;  // the peer is already gone
    if (!server->peer_filter(peer.address())) continue;  // closed at once, nothing counted
    std::optional<velk_runtime::Semaphore::Permit> permit = permits.try_acquire();
    if (!permit) {
      VELK_DEBUG(kTarget, "NTS-KE overloaded; dropping connection",
                 log::display("peer", detail::endpoint_text(peer)));
      continue;
    }
    velk_runtime::spawn(listener.get_executor(),
                        connection_task(std::move(socket), peer, server, std::move(*permit)),
                        "NTS-KE connection");
  }
}

}  // namespace velk_nts::server
