#include "runtime/net.hpp"

#include <array>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#endif

namespace velk_runtime {

namespace {

// Opens `s` but leaves binding to the caller, because the IPv6-only option has to be set before
// the socket is bound. A failure to set it is returned like a failure to open.
template <class Socket>
error_code open_for(Socket& s, const typename Socket::protocol_type& protocol) {
  error_code ec;
  s.open(protocol, ec);
  if (ec) return ec;
  if (protocol.family() == AF_INET6) s.set_option(asio::ip::v6_only(true), ec);
  return ec;
}

// Turns a receive's result into a Datagram without its sender. The buffer has to be longer than
// `limit` for the length test to work: with a limit of 48 and a 49-byte buffer, a 60-byte datagram
// gives n = 49, so size is 48 and too_long is set, while one of exactly 48 bytes passes unflagged.
// When `failed` is set, the returned value means nothing and `ec` holds the reason.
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

#ifdef __linux__
// Room for a receive's arrival stamp; other control messages are cut off (and ignored).
using StampControl = std::array<char, CMSG_SPACE(sizeof(timespec))>;

// The age of the datagram whose control messages `h` holds, read at `read_at` (both on the
// system's real-time clock), or -1 without a stamp. A stamp after the read, or more than 10 s
// before it, means that clock was set in between: the age is then unknown too.
std::int64_t stamped_age_ns(const msghdr& h, const timespec& read_at) noexcept {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec at;
    // Copied out instead of read through a cast pointer, since the control data need not be
    // aligned for a timespec.
    std::memcpy(&at, CMSG_DATA(c), sizeof at);
    // The nanosecond part may be negative and is made up by the seconds: a stamp of 100 s +
    // 999,999,000 ns read at 101 s + 1,000 ns gives 1,000,000,000 - 999,998,000 = 2,000 ns.
    const std::int64_t age = (std::int64_t{read_at.tv_sec} - at.tv_sec) * 1'000'000'000 +
                             (std::int64_t{read_at.tv_nsec} - at.tv_nsec);
    return age < 0 || age > 10'000'000'000 ? -1 : age;
  }
  return -1;
}

timespec real_time_now() noexcept {
  // Zeroed first, so if the clock can't be read the time stays 0, any present-day stamp looks
  // later than the read, and the age comes out as unknown.
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}
#endif

// Tells a passing lack of buffer space, which is worth another try, from errors that waiting would
// not cure.
bool refused_for_room(const error_code& ec) noexcept {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::no_buffer_space;
}

// Waits up to `ms` milliseconds for `socket` to take another datagram. It waits on the
// descriptor itself, as a socket in non-blocking mode would not wait in a synchronous wait.
void wait_writable(udp::socket& socket, int ms) noexcept {
#ifdef _WIN32
  WSAPOLLFD p{socket.native_handle(), POLLWRNORM, 0};
  (void)::WSAPoll(&p, 1, ms);
#else
  // The result is ignored: after a timeout or a failed poll the caller simply sends again, and
  // that send's own result decides.
  pollfd p{socket.native_handle(), POLLOUT, 0};
  (void)::poll(&p, 1, ms);
#endif
}

// A datagram refused because the socket's send buffer is full is tried again once the socket
// is writable, a few times: several threads send on one server socket, and a reply should not be
// lost to a moment without room.
constexpr int kSendTries = 8;
// The last try is not followed by a wait, so one datagram can hold up its thread for about 7 x 10
// ms = 70 ms.
constexpr int kSendWaitMs = 10;

}  // namespace

std::expected<udp::socket, error_code> bind_udp(const asio::any_io_executor& executor,
                                                const udp::endpoint& requested) {
  const udp::endpoint local = unmapped(requested);
  udp::socket s(executor);
  if (auto ec = open_for(s, local.protocol())) return std::unexpected(ec);
  error_code ec;
  s.bind(local, ec);
  if (ec) return std::unexpected(ec);
  return s;
}

std::expected<udp::socket, error_code> connect_udp(const asio::any_io_executor& executor,
                                                   const udp::endpoint& requested) {
  const udp::endpoint remote = unmapped(requested);
  udp::socket s(executor);
  if (auto ec = open_for(s, remote.protocol())) return std::unexpected(ec);
  error_code ec;
  s.connect(remote, ec);
  if (ec) return std::unexpected(ec);
  return s;
}

std::expected<udp::socket, ClientSocketError> client_udp(const asio::any_io_executor& executor,
                                                         const udp::endpoint& server) {
  const udp::endpoint remote = unmapped(server);
  const udp::endpoint local(remote.address().is_v4()
                                ? asio::ip::address(asio::ip::address_v4::any())
                                : asio::ip::address(asio::ip::address_v6::any()),
                            0);
  auto bound = bind_udp(executor, local);
  if (!bound) return std::unexpected(ClientSocketError{false, bound.error()});
  enable_receive_timestamps(*bound);
  error_code ec;
  bound->connect(remote, ec);
  if (ec) return std::unexpected(ClientSocketError{true, ec});
  return std::move(*bound);
}

PeerKey PeerKey::of(const asio::ip::address& peer) noexcept {
  constexpr std::uint64_t kV4 = 0x8000000000000000ULL;
  if (peer.is_v4()) return {peer.to_v4().to_uint(), kV4};
  const auto bytes = peer.to_v6().to_bytes();
  // Reads `count` bytes starting at `from` as one big-endian number, `count` being at most 8.
  auto be = [&](std::size_t from, std::size_t count) {
    std::uint64_t v = 0;
    for (std::size_t i = from; i < from + count; ++i) v = (v << 8) | bytes[i];
    return v;
  };
  if (peer.to_v6().is_v4_mapped()) return {be(12, 4), kV4};
  return {0, be(0, 8)};
}

std::expected<tcp::acceptor, error_code> listen_tcp(const asio::any_io_executor& executor,
                                                    const tcp::endpoint& requested, int backlog) {
  const tcp::endpoint local = unmapped(requested);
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
  // as_tuple delivers the error as a value instead of an exception, so a truncation reported as an
  // error still reaches `judge` and becomes a flagged datagram.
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
  // Tested before `judge`, which would count an empty queue as a failure.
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

#ifdef __linux__
// Waits until the socket is readable, then takes the datagram with its arrival stamp (when the
// socket has receive timestamps on), so the age says how long it waited to be read.
awaitable<std::expected<Datagram, error_code>> receive(udp::socket& socket,
                                                      std::span<std::uint8_t> buffer,
                                                      std::size_t limit) {
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) StampControl control;
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket.native_handle(), &h, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      error_code ec;
      co_await socket.async_wait(udp::socket::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(ec);
      continue;
    }
    if (n < 0) co_return std::unexpected(error_code(errno, asio::error::get_system_category()));
    bool failed;
    Datagram d = judge(static_cast<std::size_t>(n), error_code{}, limit, failed);
    d.age_ns = stamped_age_ns(h, real_time_now());
    d.read_at = velk_platform::wall_now();
    co_return d;
  }
}
#else
awaitable<std::expected<Datagram, error_code>> receive(udp::socket& socket,
                                                      std::span<std::uint8_t> buffer,
                                                      std::size_t limit) {
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                               asio::as_tuple(asio::use_awaitable));
  bool failed;
  Datagram d = judge(n, ec, limit, failed);
  if (failed) co_return std::unexpected(ec);
  d.read_at = velk_platform::wall_now();
  co_return d;
}
#endif

error_code send_datagram(udp::socket& socket, std::span<const std::uint8_t> bytes,
                         const udp::endpoint& to) {
  error_code ec;
  // Only a lack of room leads to another try; success, any other error or the last try returns at
  // once.
  for (int tries = 1;; ++tries) {
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
    if (!ec || tries >= kSendTries || !refused_for_room(ec)) return ec;
    wait_writable(socket, kSendWaitMs);
  }
}

void enable_receive_timestamps(udp::socket& socket) noexcept {
#ifdef __linux__
  // With this on, each receive can carry an SCM_TIMESTAMPNS control message, the one
  // `stamped_age_ns` looks for.
  const int on = 1;
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
#else
  (void)socket;
#endif
}

// All slots lie in one block, slot i starting at i * slot_size, and the block is never resized
// afterwards.
ReceiveBatch::ReceiveBatch(std::size_t slot_size)
    : slot_size_(slot_size), storage_(slot_size * kSlots) {}

SendBatch::SendBatch(std::size_t slot_size) : slot_size_(slot_size), storage_(slot_size * kSlots) {}

#ifdef __linux__

std::expected<std::size_t, error_code> try_receive_batch(udp::socket& socket, ReceiveBatch& batch,
                                                         std::size_t limit) {
  std::array<mmsghdr, ReceiveBatch::kSlots> msgs{};
  std::array<iovec, ReceiveBatch::kSlots> iov{};
  alignas(cmsghdr) std::array<StampControl, ReceiveBatch::kSlots> control;
  for (std::size_t i = 0; i < ReceiveBatch::kSlots; ++i) {
    iov[i].iov_base = batch.storage_.data() + i * batch.slot_size_;
    iov[i].iov_len = batch.slot_size_;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    // The kernel writes the sender straight into the batch's endpoint. The full capacity goes in
    // as the length, and the real length comes back in msg_namelen.
    udp::endpoint& from = batch.datagrams_[i].from;
    msgs[i].msg_hdr.msg_name = from.data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from.capacity());
    msgs[i].msg_hdr.msg_control = control[i].data();
    msgs[i].msg_hdr.msg_controllen = control[i].size();
  }
  // Cleared before the call, so an empty or failed receive does not leave the previous batch's
  // datagrams visible.
  batch.count_ = 0;
  int n;
  do {
    n = ::recvmmsg(socket.native_handle(), msgs.data(), ReceiveBatch::kSlots, MSG_DONTWAIT,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(error_code(errno, asio::error::get_system_category()));
  }
  // One reading serves the whole batch, since a single call took all of its datagrams.
  const timespec read_at = real_time_now();
  for (int i = 0; i < n; ++i) {
    Datagram& d = batch.datagrams_[static_cast<std::size_t>(i)];
    const msghdr& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
    const std::size_t got = msgs[static_cast<std::size_t>(i)].msg_len;
    d.too_long = got > limit;
    d.size = got > limit ? limit : got;
    d.from.resize(h.msg_namelen);
    d.age_ns = stamped_age_ns(h, read_at);
  }
  batch.count_ = static_cast<std::size_t>(n);
  return batch.count_;
}

// Expects `first_error` to be clear on entry, and sets `failed_index` only together with it. The
// count is left alone, because `flush` still needs the destination of the failed datagram before
// it empties the batch.
void SendBatch::send_all(udp::socket& socket, error_code& first_error, std::size_t& failed_index) {
  std::array<mmsghdr, kSlots> msgs{};
  std::array<iovec, kSlots> iov{};
  for (std::size_t i = 0; i < count_; ++i) {
    iov[i].iov_base = storage_.data() + i * slot_size_;
    iov[i].iov_len = lengths_[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = to_[i].data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to_[i].size());
  }
  std::size_t done = 0;
  int tries = 0;
  // sendmmsg may stop early, and it reports an error only when the first datagram it was given
  // fails. With 5 committed and the third refused for good, the first call returns 2, the next
  // fails at index 2, which is recorded and skipped, and a last call sends the other 2.
  while (done < count_) {
    const int n = ::sendmmsg(socket.native_handle(), msgs.data() + done,
                             static_cast<unsigned>(count_ - done), MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      // Progress resets the count, so each datagram gets its own full set of tries.
      tries = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && ++tries < kSendTries &&
        refused_for_room(error_code(errno, asio::error::get_system_category()))) {
      wait_writable(socket, kSendWaitMs);
      continue;
    }
    tries = 0;
    // The datagram at `done` was refused: drop it and go on with the rest.
    if (!first_error) {
      // errno is meaningful only for a negative result; EIO stands in for a call that sent
      // nothing, so the recorded error is never zero.
      first_error = error_code(n < 0 ? errno : EIO, asio::error::get_system_category());
      failed_index = done;
    }
    ++done;
  }
}

#else

std::expected<std::size_t, error_code> try_receive_batch(udp::socket& socket, ReceiveBatch& batch,
                                                         std::size_t limit) {
  batch.count_ = 0;
  while (batch.count_ < ReceiveBatch::kSlots) {
    const std::span<std::uint8_t> slot(batch.storage_.data() + batch.count_ * batch.slot_size_,
                                       batch.slot_size_);
    auto got = try_receive_from(socket, slot, limit);
    if (!got) {
      if (batch.count_ > 0) break;  // reported by the next call
      return std::unexpected(got.error());
    }
    if (!*got) break;
    // Replaces the slot's whole record, so its age returns to -1, unknown.
    batch.datagrams_[batch.count_++] = **got;
  }
  return batch.count_;
}

// Each datagram gets its own tries in `send_datagram`, and a failure does not stop those after it;
// only the first one is kept for the caller.
void SendBatch::send_all(udp::socket& socket, error_code& first_error, std::size_t& failed_index) {
  for (std::size_t i = 0; i < count_; ++i) {
    const error_code ec = send_datagram(
        socket, std::span<const std::uint8_t>(storage_.data() + i * slot_size_, lengths_[i]),
        to_[i]);
    if (ec && !first_error) {
      first_error = ec;
      failed_index = i;
    }
  }
}

#endif

}  // namespace velk_runtime
