#pragma once
// The per-peer rate limiter of the NTP server: a token bucket per IPv4 address or IPv6 /64,
// kept in 64 hashed shards of at most 4096 buckets each.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "daemon/keyed_hash.hpp"
#include "platform/time.hpp"
#include "runtime/net.hpp"

namespace velkd {

// One bucket per key: an IPv4 address or an IPv6 /64.
using RateKey = velk_runtime::PeerKey;

struct RateBucket {
  velk_platform::MonoTime last;
  double tokens = 0;
  bool kod_sent = false;
};

enum class RateDecision : std::uint8_t { Allowed, Kod, Dropped };

class RateLimiter {
public:
  static constexpr std::size_t kShards = 64;
  static constexpr std::size_t kShardCapacity = 4096;
  static constexpr std::chrono::seconds kIdle{120};

  // A key with its keyed hash computed once, so the table never hashes an entry again when it
  // grows or erases.
  struct HashedKey {
    RateKey key;
    std::size_t hash = 0;
    friend bool operator==(const HashedKey& a, const HashedKey& b) noexcept {
      return a.key == b.key;
    }
  };
  struct Shard {
    struct Hash {
      std::size_t operator()(const HashedKey& k) const noexcept { return k.hash; }
    };
    KeyedHasher hasher;
    std::mutex mutex;
    std::unordered_map<HashedKey, RateBucket, Hash> buckets;
  };

  // `per_second` above 0; a `burst` of 0 is raised to 1.
  RateLimiter(double per_second, std::uint32_t burst);

  // Shards [first, end), each empty with a fresh random hasher key.
  static std::vector<std::unique_ptr<Shard>> make_shards(std::size_t first, std::size_t end);
  // The shard a key falls into: ((first ^ second) * 0x9E3779B97F4A7C15) >> 58.
  static std::size_t shard_index(const RateKey& key) noexcept;

  RateDecision check(const boost::asio::ip::address& peer, velk_platform::MonoTime now);
  // The number of buckets over all shards (not one instant's picture).
  std::size_t tracked() const;

  double per_second() const noexcept { return per_second_; }
  double burst() const noexcept { return burst_; }

private:
  std::vector<std::unique_ptr<Shard>> shards_;
  double per_second_;
  double burst_;
};

}  // namespace velkd
