/*
 * A single background thread runs everything on the network side, from accepting to closing, while
 * the test thread only calls the accessors. Both touch the recorded requests, ALPN offer and
 * server name, so these are guarded by one mutex. Answers, port and TLS context are settled in the
 * constructor before the thread starts and are read without a lock. Connections are handled
 * strictly one after another.
 */
#pragma once
// A tiny HTTP server on 127.0.0.1 for the download client's tests: it serves one scripted
// answer per connection, in order, over plain TCP or TLS (the throwaway certificate of the NTS
// tests), records each request head, and stops with the object.

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nts/tests/cert.hpp"
#include "nts/tls.hpp"
#include "runtime/asio.hpp"

namespace velkd::updates::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// An answer that is never sent: the server holds the connection open until the client goes.
inline const std::string kHang = "<hang>";

class TestServer {
public:
  // Applies to TLS only: `Notify` sends a close_notify before the TCP connection is shut down,
  // `Abrupt` leaves it out.
  enum class Close { Notify, Abrupt };

  // Every "{port}" in an answer becomes the server's port.
  explicit TestServer(std::vector<std::string> answers, bool tls = false, Close close = Close::Notify)
      : answers_(std::move(answers)), close_(close), acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // The acceptor was bound to port 0, which lets the system pick a free port, so the real number
    // has to be read back.
    port_ = acceptor_.local_endpoint().port();
    for (auto& a : answers_) {
      for (std::size_t at; (at = a.find("{port}")) != std::string::npos;) a.replace(at, 6, std::to_string(port_));
    }
    if (tls) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain_file(velk_nts::testing::test_pki().cert.string());
      tls_->use_private_key_file(velk_nts::testing::test_pki().key.string(), ssl::context::pem);
      // The callbacks keep `this` as their argument, so the object must stay at its address while
      // the TLS context is in use.
      SSL_CTX_set_alpn_select_cb(tls_->native_handle(), &TestServer::select_alpn, this);
      // OpenSSL takes this callback as a plain `void (*)()` and casts it back before the call,
      // hence the cast.
      SSL_CTX_callback_ctrl(tls_->native_handle(), SSL_CTRL_SET_TLSEXT_SERVERNAME_CB,
                            reinterpret_cast<void (*)()>(&TestServer::on_servername));
      SSL_CTX_ctrl(tls_->native_handle(), SSL_CTRL_SET_TLSEXT_SERVERNAME_ARG, 0, this);
    }
    // The coroutine must be queued before the thread starts, because `run` returns as soon as it
    // has no work.
    asio::co_spawn(ctx_, serve(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TestServer() {
    // `stop` makes `run` return even while a connection is held open or no client has come. The
    // join must follow before the members that the thread uses are destroyed.
    ctx_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string alpn() const {
    std::lock_guard lock(mutex_);
    return alpn_;
  }
  std::string server_name() const {
    std::lock_guard lock(mutex_);
    return server_name_;
  }

private:
  // The client's offer is a list of names, each behind a length byte. It is recorded raw, and the
  // first name is chosen: for 8 and "http/1.1", `out` points just past the length byte and
  // `outlen` is 8.
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    std::lock_guard lock(self->mutex_);
    self->alpn_.assign(reinterpret_cast<const char*>(in), inlen);
    if (inlen < 1) return SSL_TLSEXT_ERR_NOACK;
    *out = in + 1;
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
  }
  static int on_servername(SSL* s, int*, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mutex_);
    // A null name means the client sent no SNI, which is recorded as an empty string. The
    // handshake goes on in either case.
    self->server_name_ = name != nullptr ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  // Reads up to the blank line that ends the request head, records what came, then sends the
  // answer or holds the connection. If the client leaves early, the partial head is recorded all
  // the same.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, const std::string& answer) {
    std::string head;
    std::array<char, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      head.append(buf.data(), n);
      if (ec) break;
    }
    {
      // Recording comes before the answer is sent, so a client that has its answer can already
      // find its request in `requests`. The block releases the lock before the next suspension.
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    if (answer == kHang) {
      // The bytes read here are dropped. Reading is only the way to notice that the client has
      // gone.
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return;
      }
    }
    // The buffer points into `answers_`, which stays unchanged during the write. A failed write is
    // ignored, since a client may hang up in the middle of an answer.
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)written;
  }

  asio::awaitable<void> serve() {
    for (const std::string& answer : answers_) {
      auto [aec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (aec) co_return;
      if (!tls_) {
        co_await exchange(socket, answer);
        boost::system::error_code ec;
        // The shutdown marks the end of the answer for a client that reads until the connection
        // closes. The overload with an error code doesn't throw when the client has already gone.
        socket.shutdown(tcp::socket::shutdown_both, ec);
        continue;
      }
      ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      // A failed handshake uses up its answer too, so the next connection gets the following one.
      if (hec) continue;
      co_await exchange(stream, answer);
      if (close_ == Close::Notify) {
        // Marks the client's close_notify as already received, so the shutdown below sends ours
        // without waiting for a reply.
        SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
        auto [sec] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        (void)sec;
      }
      boost::system::error_code ec;
      stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  std::vector<std::string> answers_;
  Close close_;
  // Declared before the acceptor, which is built from it; members are initialised in the order of
  // declaration.
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::unique_ptr<ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Guards the three members below. It is mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string alpn_;
  std::string server_name_;
};

// The DER certificate of the test server, as the client's trust set.
inline std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> test_trust() {
  auto chain = velk_nts::load_cert_chain(velk_nts::testing::test_pki().cert);
  if (!chain) std::abort();
  return std::make_shared<const std::vector<std::vector<std::uint8_t>>>(std::move(*chain));
}

}  // namespace velkd::updates::testing
