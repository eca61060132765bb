#pragma once
// The insides of the TLS configurations, for the NTS sources that drive TLS streams. Include
// only from .cpp files: it pulls in Boost.Asio's TLS layer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ssl.hpp>
#include <openssl/crypto.h>

#include "nts/tls.hpp"
#include "runtime/asio.hpp"

namespace velk_nts {

// OpenSSL library contexts of their own, for threads that run handshakes at the same time:
// threads that share one share its lookup tables and their locks, which every handshake takes
// dozens of times; with one each, they do not wait for each other. Context `slot` (1, 2, ...)
// is made on first use and kept for the life of the process: a thread that used a context keeps
// state that OpenSSL releases, reading the context, when the thread ends, so a context freed
// while such a thread lives would crash that thread's exit. Null for slot 0, the library's
// default context. Throws std::bad_alloc when OpenSSL cannot make one.
OSSL_LIB_CTX* library_context(std::size_t slot);

// A TLS context in `library` (the default one when null).
inline boost::asio::ssl::context tls_context_in(OSSL_LIB_CTX* library, bool server) {
  SSL_CTX* ctx = SSL_CTX_new_ex(library, nullptr, server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) {
    boost::asio::detail::throw_error(
        boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                  boost::asio::error::get_ssl_category()),
        "context");
  }
  return boost::asio::ssl::context(ctx);
}

// The server's copies of one configuration, one per key-exchange thread: copy i in library
// context i (the first in the library's default one).
class TlsServerConfig {
public:
  struct Copy {
    explicit Copy(std::size_t slot)
        : library(library_context(slot)), context(tls_context_in(library, true)) {}
    OSSL_LIB_CTX* library;
    boost::asio::ssl::context context;
  };

  TlsServerConfig() { copies.push_back(std::make_unique<Copy>(0)); }
  // The copy for key-exchange thread `thread`.
  boost::asio::ssl::context& context_for(std::size_t thread) noexcept {
    return copies[thread % copies.size()]->context;
  }
  boost::asio::ssl::context& context() noexcept { return copies.front()->context; }

  std::vector<std::unique_ptr<Copy>> copies;
};

class TlsClientConfig {
public:
  explicit TlsClientConfig(std::size_t slot = 0)
      : library(library_context(slot)), context(tls_context_in(library, false)) {}
  OSSL_LIB_CTX* library;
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
// Sends close_notify without waiting for the peer's, then closes the TCP write side. The error
// is that of sending close_notify; the end of the write side can fail only because the peer has
// already gone, and is not reported.
velk_runtime::awaitable<velk_runtime::error_code> shutdown_tls(
    boost::asio::ssl::stream<velk_runtime::asio::ip::tcp::socket>& stream);
// Sends `data` as the last message of the connection: the data and close_notify leave in one
// write, then shutdown_tls ends the connection's sending side.
velk_runtime::awaitable<velk_runtime::error_code> send_last(
    boost::asio::ssl::stream<velk_runtime::asio::ip::tcp::socket>& stream,
    std::span<const std::uint8_t> data);
// An endpoint as "a.b.c.d:port" or "[v6]:port".
std::string endpoint_text(const velk_runtime::asio::ip::tcp::endpoint& ep);

}  // namespace detail
}  // namespace velk_nts
