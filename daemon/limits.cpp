/*
 * Decides for each request whether its peer still has a token. The peer's key picks a shard by a
 * fixed hash, and the shard's own keyed hash then places it in the table. The bucket work runs
 * under that shard's mutex, so peers in different shards don't wait for each other. No timer
 * refills buckets: each is topped up from the time passed when its peer calls again.
 */
#include "daemon/limits.hpp"

#include <algorithm>

namespace velkd {

namespace {

// The time from `then` to `now` in seconds, never negative.
double elapsed_seconds(velk_platform::MonoTime then, velk_platform::MonoTime now) noexcept {
  if (now <= then) return 0.0;
  const auto ns = (now - then).count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

RateLimiter::RateLimiter(double per_second, std::uint32_t burst)
    : shards_(make_shards(0, kShards)),
      per_second_(per_second),
      burst_(static_cast<double>(std::max<std::uint32_t>(burst, 1))) {}

std::vector<std::unique_ptr<RateLimiter::Shard>> RateLimiter::make_shards(std::size_t first,
                                                                          std::size_t end) {
  std::vector<std::unique_ptr<Shard>> out;
  for (std::size_t i = first; i < end; ++i) out.push_back(std::make_unique<Shard>());
  return out;
}

std::size_t RateLimiter::shard_index(const RateKey& key) noexcept {
  // The shift keeps the top 6 of 64 bits, so the index is 0 to 63 and must stay in step with
  // kShards.
  return static_cast<std::size_t>(((key.first ^ key.second) * 0x9E3779B97F4A7C15ULL) >> 58);
}

RateDecision RateLimiter::check(const boost::asio::ip::address& peer,
                                velk_platform::MonoTime now) {
  const RateKey plain_key = RateKey::of(peer);
  Shard& shard = *shards_[shard_index(plain_key)];
  const HashedKey key{plain_key,
                      static_cast<std::size_t>(shard.hasher(plain_key.first, plain_key.second))};
  std::lock_guard lock(shard.mutex);
  auto it = shard.buckets.find(key);
  if (it == shard.buckets.end()) {
    if (shard.buckets.size() >= kShardCapacity) {
      // Shed buckets idle for 120 whole seconds or more; if that frees nothing, start afresh.
      std::erase_if(shard.buckets, [&](const auto& kv) {
        return now > kv.second.last &&
               std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.last) >= kIdle;
      });
      // Every peer of this shard then starts again with a full bucket.
      if (shard.buckets.size() >= kShardCapacity) shard.buckets.clear();
    }
    it = shard.buckets.emplace(key, RateBucket{now, burst_, false}).first;
  }
  RateBucket& b = it->second;
  // At 2 per second, burst 5 and 0.5 tokens left, 1.5 seconds give min(5, 0.5 + 3) = 3.5.
  b.tokens = std::min(burst_, b.tokens + elapsed_seconds(b.last, now) * per_second_);
  b.last = now;
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    // Rearms the notice: the first refusal after an allowed request gives Kod, further ones
    // Dropped.
    b.kod_sent = false;
    return RateDecision::Allowed;
  }
  if (b.kod_sent) return RateDecision::Dropped;
  b.kod_sent = true;
  return RateDecision::Kod;
}

std::size_t RateLimiter::tracked() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    n += shard->buckets.size();
  }
  return n;
}

}  // namespace velkd
