#include <gtest/gtest.h>

#include "daemon/limits.hpp"

namespace velkd {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using velk_platform::MonoTime;

std::string run(RateLimiter& l, const char* peer, MonoTime now, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    switch (l.check(make_address(peer), now)) {
      case RateDecision::Allowed: out += 'A'; break;
      case RateDecision::Kod: out += 'K'; break;
      case RateDecision::Dropped: out += 'D'; break;
    }
  }
  return out;
}

TEST(RateLimiter, BurstThenOneKissThenSilenceAndRefill) {
  RateLimiter l(8.0, 16);
  const MonoTime t0{100s};
  EXPECT_EQ(run(l, "192.0.2.1", t0, 18), std::string(16, 'A') + "KD");
  // A token comes back every 1/8 s; the allowed request clears the kiss flag.
  EXPECT_EQ(run(l, "192.0.2.1", t0 + 125ms, 3), "AKD");
  // An hour's wait refills to the burst, not beyond.
  EXPECT_EQ(run(l, "192.0.2.1", t0 + 3600s, 17), std::string(16, 'A') + "K");
  EXPECT_EQ(l.tracked(), 1u);
}

TEST(RateLimiter, ZeroBurstStillAllowsOneRequest) {
  RateLimiter l(1.0, 0);
  EXPECT_EQ(l.burst(), 1.0);
  EXPECT_EQ(run(l, "192.0.2.9", MonoTime{1s}, 3), "AKD");
}

TEST(RateLimiter, KeysShareBucketsByPrefixAndFamily) {
  struct Case {
    const char* a;
    const char* b;
    bool shared;
  };
  const Case cases[] = {
      {"2001:db8::1", "2001:db8::2", true},
      {"2001:db8::1", "2001:db8:0:1::1", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RateKey::of(make_address(c.a)) == RateKey::of(make_address(c.b)), c.shared)
        << c.a << " " << c.b;
  }
  EXPECT_EQ(RateKey::of(make_address("192.0.2.7")),
            (RateKey{0xC0000207u, 0x8000000000000000ULL}));
  EXPECT_EQ(RateKey::of(make_address("2001:db8:1:2::5")), (RateKey{0, 0x20010db800010002ULL}));
  RateLimiter l(8.0, 2);
  EXPECT_EQ(run(l, "2001:db8::1", MonoTime{1s}, 1), "A");
  EXPECT_EQ(run(l, "2001:db8::2", MonoTime{1s}, 2), "AK");
}

// Addresses of one shard: 10.x.y.z keys probed until `n` share the shard of the first.
std::vector<std::string> same_shard(std::size_t n) {
  std::vector<std::string> out;
  std::size_t want = RateLimiter::shard_index(RateKey::of(make_address("10.0.0.0")));
  for (std::uint32_t i = 0; out.size() < n; ++i) {
    const auto a = boost::asio::ip::address_v4(0x0A000000u + i);
    if (RateLimiter::shard_index(RateKey::of(a)) == want) out.push_back(a.to_string());
  }
  return out;
}

TEST(RateLimiter, AFullShardShedsIdleBucketsElseEverything) {
  const auto peers = same_shard(RateLimiter::kShardCapacity + 2);
  const MonoTime t0{1000s};
  {
    // All recent: the new key empties the shard and starts with a full bucket.
    RateLimiter l(1.0, 2);
    for (std::size_t i = 0; i < RateLimiter::kShardCapacity; ++i) run(l, peers[i].c_str(), t0, 2);
    EXPECT_EQ(l.tracked(), RateLimiter::kShardCapacity);
    EXPECT_EQ(run(l, peers[RateLimiter::kShardCapacity].c_str(), t0 + 1s, 1), "A");
    EXPECT_EQ(l.tracked(), 1u);
    EXPECT_EQ(run(l, peers[0].c_str(), t0 + 1s, 2), "AA");  // returned with a full bucket
  }
  {
    // Ten idle for exactly 120 s go; one idle for 119.9 s stays.
    RateLimiter l(1.0, 2);
    for (std::size_t i = 0; i < 10; ++i) run(l, peers[i].c_str(), t0, 1);
    run(l, peers[10].c_str(), t0 + 100ms, 1);
    for (std::size_t i = 11; i < RateLimiter::kShardCapacity; ++i) run(l, peers[i].c_str(), t0 + 120s, 1);
    EXPECT_EQ(run(l, peers[RateLimiter::kShardCapacity].c_str(), t0 + 120s, 1), "A");
    EXPECT_EQ(l.tracked(), RateLimiter::kShardCapacity - 10 + 1);
  }
}

}  // namespace
}  // namespace velkd
