#pragma once
// The insides of the TLS configurations, for the NTS sources that drive TLS streams. Include
// only from .cpp files: it pulls in Boost.Asio's TLS layer.

#include <string>

#include <boost/asio/ssl.hpp>

#include "nts/tls.hpp"
#include "runtime/asio.hpp"

namespace velk_nts {

class TlsServerConfig {
public:
  TlsServerConfig() : context(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context context;
};

class TlsClientConfig {
public:
  TlsClientConfig() : context(boost::asio::ssl::context::tls_client) {}
  boost::asio::ssl::context context;
};

namespace detail {

// The text of the oldest queued OpenSSL error (the queue is cleared), or `fallback`.
std::string openssl_error_text(std::string_view fallback);
// The display text of an I/O error from a socket or a TLS stream.
std::string io_error_text(const velk_runtime::error_code& ec);
// A close_notify alert ends a TLS read as end of file; a bare TCP close as a truncated stream.
bool closed_cleanly(const velk_runtime::error_code& ec);
bool closed_abruptly(const velk_runtime::error_code& ec);
// Sends close_notify without waiting for the peer's, then closes the TCP write side.
velk_runtime::awaitable<velk_runtime::error_code> shutdown_tls(
    boost::asio::ssl::stream<velk_runtime::asio::ip::tcp::socket>& stream);
// An endpoint as "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const velk_runtime::asio::ip::tcp::endpoint& ep);

}  // namespace detail
}  // namespace velk_nts
