#include "runtime/net.hpp"

namespace velk_runtime {

namespace {

template <class Socket>
error_code open_for(Socket& s, const typename Socket::protocol_type& protocol) {
  error_code ec;
  s.open(protocol, ec);
  if (ec) return ec;
  if (protocol.family() == AF_INET6) s.set_option(asio::ip::v6_only(true), ec);
  return ec;
}

Datagram judge(std::size_t n, const error_code& ec, std::size_t limit, bool& failed) {
  Datagram d;
  failed = false;
  if (ec == asio::error::message_size) {  // Windows reports a truncated datagram this way
    d.size = limit;
    d.too_long = true;
  } else if (ec) {
    failed = true;
  } else {
    d.too_long = n > limit;
    d.size = n > limit ? limit : n;
  }
  return d;
}

}  // namespace

std::expected<udp::socket, error_code> bind_udp(const asio::any_io_executor& executor,
                                                const udp::endpoint& local) {
  udp::socket s(executor);
  if (auto ec = open_for(s, local.protocol())) return std::unexpected(ec);
  error_code ec;
  s.bind(local, ec);
  if (ec) return std::unexpected(ec);
  return s;
}

std::expected<udp::socket, error_code> connect_udp(const asio::any_io_executor& executor,
                                                   const udp::endpoint& remote) {
  udp::socket s(executor);
  if (auto ec = open_for(s, remote.protocol())) return std::unexpected(ec);
  error_code ec;
  s.connect(remote, ec);
  if (ec) return std::unexpected(ec);
  return s;
}

std::expected<tcp::acceptor, error_code> listen_tcp(const asio::any_io_executor& executor,
                                                    const tcp::endpoint& local, int backlog) {
  tcp::acceptor a(executor);
  if (auto ec = open_for(a, local.protocol())) return std::unexpected(ec);
  error_code ec;
#ifndef _WIN32
  // On POSIX this only allows rebinding past TIME_WAIT; on Windows it would let another program
  // take the port, so it is left off there.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::unexpected(ec);
#endif
  a.bind(local, ec);
  if (ec) return std::unexpected(ec);
  a.listen(backlog, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

awaitable<std::expected<Datagram, error_code>> receive_from(udp::socket& socket,
                                                           std::span<std::uint8_t> buffer,
                                                           std::size_t limit) {
  udp::endpoint from;
  auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer.data(), buffer.size()),
                                                    from, asio::as_tuple(asio::use_awaitable));
  bool failed;
  Datagram d = judge(n, ec, limit, failed);
  if (failed) co_return std::unexpected(ec);
  d.from = from;
  co_return d;
}

std::expected<std::optional<Datagram>, error_code> try_receive_from(udp::socket& socket,
                                                                   std::span<std::uint8_t> buffer,
                                                                   std::size_t limit) {
  udp::endpoint from;
  error_code ec;
  const std::size_t n =
      socket.receive_from(asio::buffer(buffer.data(), buffer.size()), from, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  bool failed;
  Datagram d = judge(n, ec, limit, failed);
  if (failed) return std::unexpected(ec);
  d.from = from;
  return d;
}

awaitable<error_code> wait_readable(udp::socket& socket) {
  error_code ec;
  co_await socket.async_wait(udp::socket::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

awaitable<std::expected<Datagram, error_code>> receive(udp::socket& socket,
                                                      std::span<std::uint8_t> buffer,
                                                      std::size_t limit) {
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                               asio::as_tuple(asio::use_awaitable));
  bool failed;
  Datagram d = judge(n, ec, limit, failed);
  if (failed) co_return std::unexpected(ec);
  co_return d;
}

}  // namespace velk_runtime
