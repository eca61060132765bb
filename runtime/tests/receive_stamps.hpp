#pragma once
// Linux switches receive stamping on a moment after the first socket of the system asks for it;
// a datagram that arrives before then is stamped when it is read (its age comes out near 0).
// Tests that measure ages call this after their own socket has asked for stamps, so stamping
// stays on when this function's socket closes.

#include <array>
#include <chrono>
#include <thread>

#include "runtime/net.hpp"

namespace velk_runtime::testing {

// True once a datagram on loopback comes back with the time it waited (at most about 2 s).
inline bool wait_until_receive_stamps_work() {
#ifdef __linux__
  asio::io_context ctx;
  const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  auto receiver = bind_udp(ctx.get_executor(), loopback);
  auto sender = bind_udp(ctx.get_executor(), loopback);
  if (!receiver || !sender) return false;
  receiver->non_blocking(true);
  enable_receive_timestamps(*receiver);
  const std::array<std::uint8_t, 1> byte{0};
  ReceiveBatch batch(8);
  for (int i = 0; i < 200; ++i) {
    sender->send_to(asio::buffer(byte), receiver->local_endpoint());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto got = try_receive_batch(*receiver, batch, 4);
    if (got && *got > 0 && batch.datagram(*got - 1).age_ns >= 5'000'000) return true;
  }
  return false;
#else
  return true;
#endif
}

}  // namespace velk_runtime::testing
