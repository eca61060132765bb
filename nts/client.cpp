/*
 * Runs an NTS key exchange as a TLS client and returns the cookies, the two keys and the NTP
 * server to use. key_exchange adds the default deadline, key_exchange_within enforces it, exchange
 * prepares the name check and connects, and exchange_connected does the handshake and the record
 * exchange. The expected name must be set on the TLS object before the handshake, so
 * exchange_connected relies on its caller for that. The first failing step ends the exchange with
 * a KeError, except for the closing step, whose result is ignored.
 */
#include "nts/client.hpp"
#include "nts/client_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "nts/tls_context.hpp"
#include "runtime/time.hpp"

namespace velk_nts::client {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using velk_runtime::awaitable;

namespace {

// The size of one read, not a limit on the response: the buffer grows by this much for each
// further read.
constexpr std::size_t kReadPiece = 4096;

std::unexpected<KeError> io(const velk_runtime::error_code& ec) {
  return std::unexpected(KeError::io(detail::io_error_text(ec)));
}

}  // namespace

bool valid_dns_name(std::string_view host) {
  // One trailing dot marks a fully qualified name and does not count towards the 253 characters. A
  // second one leaves an empty label, which is refused below.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  bool last_numeric = true;
  // The bound includes the end of the string so that a name still ending in a dot yields an empty
  // label and is refused. After a normal last label, start is one past the end and the loop stops.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    // Reset for each label, so only the last one decides: "10.example" passes and "example.10"
    // does not.
    last_numeric = true;
    for (const char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !alpha && c != '-' && c != '_') return false;
      if (!digit) last_numeric = false;
    }
    start = end + 1;
  }
  // A name whose last label is all digits would read as a malformed IPv4 address.
  return !last_numeric;
}

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6()) {
    asio::ip::address_v6 v6 = address.to_v6();
    // A mapped address, ::ffff:a.b.c.d, is written as plain a.b.c.d.
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // The scope names an interface of this machine; clearing it keeps a "%" suffix out of the
    // text.
    v6.scope_id(0);
    return v6.to_string();
  }
  return address.to_string();
}

// The arguments are taken by value, so the coroutine frame owns them across every suspension.
awaitable<std::expected<KeResult, KeError>> exchange(std::string host, std::uint16_t port,
                                                     TlsClientConfigPtr config) {
  auto invalid_name = [&] {
    return std::unexpected(KeError::protocol(fmt::format("invalid server name \"{}\"", host)));
  };
  // 1. The server name: an IP literal is checked against the certificate's IP addresses and
  //    sent without SNI; a DNS name is sent as SNI and checked against the DNS names.
  velk_runtime::error_code ec;
  (void)asio::ip::make_address(host, ec);
  // make_address only parses and does no lookup, so an error here just means that the host is not
  // an IP literal.
  const bool is_ip = !ec;
  if (!is_ip && !valid_dns_name(host)) co_return invalid_name();

  auto executor = co_await asio::this_coro::executor;
  ssl::stream<tcp::socket> stream(executor, config->context);
  SSL* ssl = stream.native_handle();
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      co_return invalid_name();
    }
  } else if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(host.c_str())) != 1 ||
             SSL_set1_host(ssl, host.c_str()) != 1) {
    co_return invalid_name();
  }

  // 2. Resolve and connect, trying each address in the resolver's order.
  tcp::resolver resolver(executor);
  // as_tuple returns the error as a value instead of throwing, so each failure can be turned into
  // a KeError.
  auto [rec, results] = co_await resolver.async_resolve(
      host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return io(rec);
  if (results.empty()) co_return std::unexpected(KeError::io("could not resolve to any address"));
  auto [cec, reached] =
      co_await asio::async_connect(stream.lowest_layer(), results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return io(cec);

  // 3. The peer actually reached: the fallback NTP server.
  const tcp::endpoint peer = stream.lowest_layer().remote_endpoint(ec);
  // The connection may already be gone by now, in which case the peer's address cannot be read.
  if (ec) co_return io(ec);
  // Awaited here rather than handed on, because the stream lives in this frame and is passed by
  // reference.
  co_return co_await exchange_connected(stream, peer);
}

// Expects a connected stream whose TLS object already holds the name to verify; peer is used only
// when the response names no server.
awaitable<std::expected<KeResult, KeError>> exchange_connected(ssl::stream<tcp::socket>& stream,
                                                               tcp::endpoint peer) {
  SSL* ssl = stream.native_handle();
  // 4. Handshake (certificate and name checked by the TLS layer).
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::client,
                                               asio::as_tuple(asio::use_awaitable));
  if (hec) co_return io(hec);

  // 5. ALPN must be exactly "ntske/1".
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  // The pointer is null when no protocol was agreed, and the text is not null-terminated, so it is
  // compared by its length.
  if (alpn == nullptr ||
      std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != kAlpnNtske) {
    co_return std::unexpected(KeError::protocol("server did not negotiate ALPN ntske/1"));
  }

  // 6. The request.
  const Bytes request = ke::client_request();
  auto [wec, written] =
      co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return io(wec);

  // 7. The response, parsed from the start of the buffer after every read.
  Bytes buffer;
  std::vector<KeRecord> records;
  for (;;) {
    const std::size_t old = buffer.size();
    buffer.resize(old + kReadPiece);
    auto [rec2, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + old, kReadPiece),
                                                     asio::as_tuple(asio::use_awaitable));
    // Cuts the buffer back to what arrived: after a 100-byte read it is old + 100 bytes long, so
    // the parser never sees the zero filling.
    buffer.resize(old + n);
    if (rec2) {
      // A close_notify reads as end of file; a bare TCP close stays an I/O error.
      if (detail::closed_cleanly(rec2)) {
        co_return std::unexpected(KeError::protocol("connection closed before End of Message"));
      }
      co_return io(rec2);
    }
    // Records may be split across reads, so parsing starts over on the whole buffer. A result
    // neither failed nor complete means that more bytes are needed.
    ke::ParseResult parsed = ke::parse_records(buffer);
    if (parsed.failed()) co_return std::unexpected(std::move(*parsed.error));
    if (parsed.complete()) {
      records = std::move(parsed.records);
      break;
    }
  }

  // 8. Its content.
  auto response = ke::parse_server_response(records);
  if (!response) co_return std::unexpected(response.error());

  // 9. The keys.
  auto keys = export_nts_keys(ssl);
  // The response was accepted before the keys were exported, so a refusal by the server is
  // reported as such and not as a TLS error.
  if (!keys) co_return std::unexpected(KeError::tls(keys.error()));

  // 10. Close politely; a failure here does not spoil the result.
  (void)co_await detail::shutdown_tls(stream);

  // 11. The result.
  KeResult result;
  result.session.cookies = std::move(response->cookies);
  result.session.c2s = keys->c2s;
  result.session.s2c = keys->s2c;
  // Server and port fall back separately: a response giving only a port is combined with the
  // address reached. That address is used rather than the host name, which could resolve to
  // another machine next time.
  result.server = response->server ? std::move(*response->server) : address_text(peer.address());
  result.port = response->port.value_or(kDefaultNtpPort);
  co_return result;
}

awaitable<std::expected<KeResult, KeError>> key_exchange_within(
    std::chrono::steady_clock::duration deadline, std::string host, std::uint16_t port,
    TlsClientConfigPtr config) {
  // The deadline covers the whole exchange, from name resolution to the closing step.
  auto r = co_await velk_runtime::with_timeout(deadline,
                                               exchange(std::move(host), port, std::move(config)));
  // An empty outer result means the time ran out; the exchange's own error sits one level in and
  // is passed on unchanged.
  if (!r) co_return std::unexpected(KeError::timeout());
  co_return std::move(*r);
}

awaitable<std::expected<KeResult, KeError>> key_exchange(std::string host, std::uint16_t port,
                                                         TlsClientConfigPtr config) {
  // Not a coroutine itself: it hands back the inner awaitable, whose frame has taken over the
  // arguments.
  return key_exchange_within(kDeadline, std::move(host), port, std::move(config));
}

}  // namespace velk_nts::client
