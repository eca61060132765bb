#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "runtime/net.hpp"
#include "runtime/tests/async_fixture.hpp"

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

}  // namespace
}  // namespace velk_runtime
