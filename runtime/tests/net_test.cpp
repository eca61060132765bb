#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "runtime/net.hpp"
#include "runtime/tests/async_fixture.hpp"
#include "runtime/tests/receive_stamps.hpp"

namespace velk_runtime {
namespace {

using testing::run;

TEST(Udp, Ipv6SocketsAreIpv6Only) {
  asio::io_context ctx;
  auto s = bind_udp(ctx.get_executor(), udp::endpoint(asio::ip::address_v6::any(), 0));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  asio::ip::v6_only opt;
  s->get_option(opt);
  EXPECT_TRUE(opt.value());
}

// An IPv4-mapped listen address cannot go on an IPv6-only socket: it is bound as the IPv4
// address it maps, and peers of that address are served over UDP and TCP alike.
TEST(Listeners, Ipv4MappedAddressesServeTheirIpv4Address) {
  asio::io_context ctx;
  const auto mapped = asio::ip::make_address("::ffff:127.0.0.1");
  const auto loopback = asio::ip::make_address("127.0.0.1");
  run(ctx, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::array<std::uint8_t, 4> ping{1, 2, 3, 4};
    std::array<std::uint8_t, 16> buf{};

    auto server = bind_udp(ex, udp::endpoint(mapped, 0));
    if (!server) ADD_FAILURE() << "UDP: " << server.error().message();
    if (!server) co_return;
    EXPECT_EQ(server->local_endpoint().address(), loopback);
    auto client = connect_udp(ex, udp::endpoint(loopback, server->local_endpoint().port()));
    client->send(asio::buffer(ping));
    auto d = co_await receive_from(*server, buf, 8);
    EXPECT_TRUE(d.has_value() && d->size == ping.size());

    auto listener = listen_tcp(ex, tcp::endpoint(mapped, 0));
    if (!listener) ADD_FAILURE() << "TCP: " << listener.error().message();
    if (!listener) co_return;
    tcp::socket peer(ex);
    co_await peer.async_connect(tcp::endpoint(loopback, listener->local_endpoint().port()),
                                asio::use_awaitable);
    tcp::socket accepted = co_await listener->async_accept(asio::use_awaitable);
    co_await asio::async_write(peer, asio::buffer(ping), asio::use_awaitable);
    const std::size_t n = co_await asio::async_read(accepted, asio::buffer(buf.data(), ping.size()),
                                                    asio::use_awaitable);
    EXPECT_EQ(n, ping.size());
  }());
}

TEST(Udp, SecondBindOnTheSamePortFails) {
  asio::io_context ctx;
  auto a = bind_udp(ctx.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(a.has_value());
  auto b = bind_udp(ctx.get_executor(), a->local_endpoint());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), asio::error::address_in_use);
}

TEST(Udp, DatagramsLongerThanTheLimitAreDetected) {
  asio::io_context ctx;
  run(ctx, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = bind_udp(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto client = connect_udp(ex, server->local_endpoint());
    std::array<std::uint8_t, 65> buf{};
    std::vector<std::size_t> lengths{48, 64, 65, 300};
    // Wine (not Windows) completes an overlapped receive of a datagram longer than the buffer
    // twice, and the second completion crashes Asio; the 65-byte case still covers the limit.
    if (velk_platform::running_under_wine()) lengths.pop_back();
    for (const std::size_t len : lengths) {
      std::vector<std::uint8_t> out(len, 0xab);
      client->send(asio::buffer(out));
      auto d = co_await receive_from(*server, buf, 64);
      EXPECT_TRUE(d.has_value());
      EXPECT_EQ(d->too_long, len > 64) << len;
      EXPECT_EQ(d->size, std::min<std::size_t>(len, 64)) << len;
      EXPECT_EQ(d->from, client->local_endpoint());
      // And the reply on the connected socket.
      server->send_to(asio::buffer(out), d->from);
      auto r = co_await receive(*client, buf, 64);
      EXPECT_EQ(r->too_long, len > 64) << len;
    }
  }());
}

// A batch receive takes at most its slot count, keeps each datagram's sender and size, flags
// the one longer than the limit, and gives 0 once the queue is empty; a send batch delivers
// every committed datagram to its own destination and is empty afterwards.
TEST(Udp, BatchesReceiveAndSendEveryDatagram) {
  asio::io_context ctx;
  const auto ex = ctx.get_executor();
  const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto server = bind_udp(ex, loopback);
  auto a = bind_udp(ex, loopback);
  auto b = bind_udp(ex, loopback);
  ASSERT_TRUE(server && a && b);
  server->non_blocking(true);
  constexpr std::size_t kLimit = 48;
  constexpr std::size_t kSent = ReceiveBatch::kSlots + 8;
  // Wine hands a datagram longer than the buffer to a plain receive as an empty one without
  // WSAEMSGSIZE (Windows reports it), so there the over-long datagram is left out.
  const std::size_t too_long = velk_platform::running_under_wine() ? kSent : 5;
  for (std::size_t i = 0; i < kSent; ++i) {
    const std::vector<std::uint8_t> payload(i == too_long ? kLimit + 20 : 10 + i % 7,
                                            static_cast<std::uint8_t>(i));
    (i % 2 ? *a : *b).send_to(asio::buffer(payload), server->local_endpoint());
  }
  ReceiveBatch batch(kLimit + 1);
  std::size_t seen = 0;
  for (;;) {
    auto got = try_receive_batch(*server, batch, kLimit);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    ASSERT_LE(*got, ReceiveBatch::kSlots);
    for (std::size_t j = 0; j < *got; ++j, ++seen) {
      const Datagram& d = batch.datagram(j);
      EXPECT_EQ(d.from, (seen % 2 ? *a : *b).local_endpoint()) << seen;
      EXPECT_EQ(d.too_long, seen == too_long) << seen;
      EXPECT_EQ(d.size, seen == too_long ? kLimit : 10 + seen % 7) << seen;
      EXPECT_EQ(batch.bytes(j)[0], static_cast<std::uint8_t>(seen)) << seen;
      EXPECT_EQ(d.age_ns, -1) << seen;  // no receive timestamps asked for
    }
  }
  EXPECT_EQ(seen, kSent);

  SendBatch out(16);
  for (std::uint8_t i = 0; i < 3; ++i) {
    out.next()[0] = i;
    out.commit(1 + i, (i == 1 ? *a : *b).local_endpoint());
  }
  int errors = 0;
  out.flush(*server, [&](const error_code&, const udp::endpoint&) { ++errors; });
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(out.empty());
  std::array<std::uint8_t, 8> buf{};
  EXPECT_EQ(a->receive(asio::buffer(buf)), 2u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(b->receive(asio::buffer(buf)), 1u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(b->receive(asio::buffer(buf)), 3u);
  EXPECT_EQ(buf[0], 2);
}

// With receive timestamps on, a batch receive tells how long each datagram waited in the queue
// (Linux); elsewhere the ages stay unknown.
TEST(Udp, BatchReceiveTellsHowLongEachDatagramWaited) {
  asio::io_context ctx;
  const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto server = bind_udp(ctx.get_executor(), loopback);
  auto client = bind_udp(ctx.get_executor(), loopback);
  ASSERT_TRUE(server && client);
  server->non_blocking(true);
  enable_receive_timestamps(*server);
  ASSERT_TRUE(testing::wait_until_receive_stamps_work());
  const std::array<std::uint8_t, 4> payload{1, 2, 3, 4};
  client->send_to(asio::buffer(payload), server->local_endpoint());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  client->send_to(asio::buffer(payload), server->local_endpoint());
  ReceiveBatch batch(16);
  auto got = try_receive_batch(*server, batch, 8);
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, 2u);
  const std::int64_t first = batch.datagram(0).age_ns, second = batch.datagram(1).age_ns;
#ifdef __linux__
  EXPECT_GE(first, 50'000'000);
  EXPECT_LT(first, 10'000'000'000);
  EXPECT_GE(second, 0);
  EXPECT_LT(second, first);
#else
  EXPECT_EQ(first, -1);
  EXPECT_EQ(second, -1);
#endif
}

// The same for the awaited receive on a connected socket, as a source poll reads its reply. It
// also notes the process's clock when it reads, so the arrival time does not depend on when the
// waiting task gets to run: here that clock moves on by a second after the read.
TEST(Udp, ReceiveTellsHowLongTheDatagramWaitedAndWhenItWasRead) {
  const velk_platform::WallTime read_at{std::chrono::seconds(1'700'000'000)};
  velk_platform::ManualTimeSource time{read_at};
  velk_platform::ScopedTimeSource scoped(time);
  asio::io_context ctx;
  const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto peer = bind_udp(ctx.get_executor(), loopback);
  ASSERT_TRUE(peer);
  auto client = connect_udp(ctx.get_executor(), peer->local_endpoint());
  ASSERT_TRUE(client);
  enable_receive_timestamps(*client);
  ASSERT_TRUE(testing::wait_until_receive_stamps_work());
  const std::array<std::uint8_t, 4> payload{1, 2, 3, 4};
  peer->send_to(asio::buffer(payload), client->local_endpoint());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto read = [&](udp::socket& s) -> awaitable<std::expected<Datagram, error_code>> {
    std::array<std::uint8_t, 9> buf{};
    auto got = co_await receive(s, buf, 8);
    time.advance(std::chrono::seconds(1));  // the task resumes late
    co_return got;
  };
  const auto got = testing::run(ctx, read(*client));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 4u);
  EXPECT_EQ(got->read_at, read_at);
#ifdef __linux__
  EXPECT_GE(got->age_ns, 50'000'000);
  EXPECT_LT(got->age_ns, 10'000'000'000);
#else
  EXPECT_EQ(got->age_ns, -1);
#endif
}

}  // namespace
}  // namespace velk_runtime
