/*
 * Counts requests per client address in a fixed set of shards, each with its own lock. A shard
 * pairs a list in order of recency with an index of iterators into it, and both must change
 * together under that lock, so that each node has one index entry. Recording normalises the
 * address, picks the shard and updates or adds the client; a snapshot copies the shards and sorts
 * the rows.
 */
#include "daemon/clients.hpp"

#include <algorithm>
#include <cstring>

namespace velkd {

ClientTable::Shard::Shard() {
  // Buckets for a full shard up front: the index never rehashes while the server runs.
  index.reserve(kShardCapacity);
}

ClientTable::ClientTable() {
  for (auto& s : shards_) s = std::make_unique<Shard>();
}

boost::asio::ip::address ClientTable::canonical(const boost::asio::ip::address& a) {
  // An IPv4 client seen through an IPv6 socket thus shares one entry with the same client seen
  // over IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::size_t ClientTable::shard_index(const boost::asio::ip::address& a) noexcept {
  std::uint64_t h;
  if (a.is_v4()) {
    h = a.to_v4().to_uint();
  } else {
    const auto b = a.to_v6().to_bytes();
    h = load_be64(b.data()) ^ load_be64(b.data() + 8);
  }
  // The top four bits of the product give 0 to 15, so shards_ needs at least 16 entries; h = 1
  // lands in shard 9 and h = 2 in shard 3.
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ULL) >> 60);
}

ClientTable::Key ClientTable::key_of(const boost::asio::ip::address& a,
                                     const KeyedHasher& hasher) noexcept {
  Key k;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::memcpy(k.bytes.data(), b.data(), 4);
    k.v4 = true;
  } else {
    k.bytes = a.to_v6().to_bytes();
  }
  k.hash = static_cast<std::size_t>(
      hasher(load_be64(k.bytes.data()) ^ (k.v4 ? 1u : 0u), load_be64(k.bytes.data() + 8)));
  return k;
}

void ClientTable::record(boost::asio::ip::address address, double now, RequestKind kind,
                         std::uint8_t version) {
  address = canonical(address);
  Shard& shard = *shards_[shard_index(address)];
  const Key key = key_of(address, shard.hasher);
  std::lock_guard lock(shard.mutex);
  auto it = shard.index.find(key);
  if (it == shard.index.end()) {
    if (shard.index.size() >= kShardCapacity) {
      // Drop every client idle for a day (they stand at the front as long as the wall clock
      // has not been stepped back), else the least recently seen one.
      bool dropped = false;
      while (!shard.by_recency.empty() &&
             !(now - shard.by_recency.front().entry.last_seen < kIdleSeconds)) {
        // The index entry goes first, since its key is read from the node that pop_front destroys.
        shard.index.erase(shard.by_recency.front().key);
        shard.by_recency.pop_front();
        dropped = true;
      }
      if (!dropped) {
        shard.index.erase(shard.by_recency.front().key);
        shard.by_recency.pop_front();
      }
    }
    Node fresh;
    fresh.entry.address = address;
    fresh.entry.first_seen = now;
    fresh.key = key;
    shard.by_recency.push_back(fresh);
    it = shard.index.emplace(key, std::prev(shard.by_recency.end())).first;
  } else {
    // Splicing relinks the node without moving it, so the iterator kept in the index stays valid.
    shard.by_recency.splice(shard.by_recency.end(), shard.by_recency, it->second);
  }
  ClientEntry& e = it->second->entry;
  e.last_seen = now;
  // A limited request refreshes last_seen but leaves requests and version alone; an NTS one counts
  // in both requests and nts_requests.
  if (kind == RequestKind::Limited) {
    ++e.limited;
  } else {
    ++e.requests;
    if (kind == RequestKind::Nts) ++e.nts_requests;
    e.version = version;
  }
}

std::vector<ClientEntry> ClientTable::shard_entries() const {
  std::vector<ClientEntry> out;
  // Shards are locked one at a time, so the rows are not a picture of one instant.
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mutex);
    for (const Node& node : shard->by_recency) out.push_back(node.entry);
  }
  return out;
}

std::pair<std::size_t, std::vector<ClientEntry>> ClientTable::snapshot(std::size_t limit) const {
  std::vector<ClientEntry> rows = shard_entries();
  const std::size_t total = rows.size();
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ClientEntry& a, const ClientEntry& b) { return a.last_seen > b.last_seen; });
  rows.resize(std::min(limit, total));
  return {total, std::move(rows)};
}

}  // namespace velkd
