#pragma once
// The table of recent NTP clients: per address, first and last contact, answered and refused
// requests and the NTP version last used; 16 hashed shards of at most 4096 clients each.

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "daemon/keyed_hash.hpp"

namespace velkd {

struct ClientEntry {
  boost::asio::ip::address address;
  double first_seen = 0;  // Unix seconds
  double last_seen = 0;   // Unix seconds
  std::uint64_t requests = 0;
  std::uint64_t nts_requests = 0;
  std::uint64_t limited = 0;
  std::uint8_t version = 0;
  friend bool operator==(const ClientEntry&, const ClientEntry&) = default;
};

enum class RequestKind : std::uint8_t { Plain, Nts, Limited };

class ClientTable {
public:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kShardCapacity = 4096;
  static constexpr double kIdleSeconds = 86400;

  ClientTable();

  // Records one request; `version` counts only for Plain and Nts.
  void record(boost::asio::ip::address address, double now, RequestKind kind,
              std::uint8_t version);
  // (number of clients, the `limit` most recently seen, most recent first).
  std::pair<std::size_t, std::vector<ClientEntry>> snapshot(std::size_t limit) const;
  // Every entry, shard by shard in index order, each shard copied under its own lock.
  std::vector<ClientEntry> shard_entries() const;

  // An IPv4-mapped IPv6 address as its IPv4 address; others unchanged.
  static boost::asio::ip::address canonical(const boost::asio::ip::address& a);
  // The shard an (already canonical) address falls into.
  static std::size_t shard_index(const boost::asio::ip::address& a) noexcept;

private:
  // An address as the index keys it, with its keyed hash computed once: the index neither
  // rehashes entries when it grows nor when it erases.
  struct Key {
    std::array<unsigned char, 16> bytes{};
    bool v4 = false;
    std::size_t hash = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
  };
  struct Node {
    ClientEntry entry;
    Key key;
  };
  // Entries in the order of their last record, least recent first, so a full shard finds the
  // entries to drop at the front without scanning (a scan of 4096 entries per new address
  // would let a flood of new addresses stall the server).
  struct Shard {
    Shard();
    mutable std::mutex mutex;
    KeyedHasher hasher;
    std::list<Node> by_recency;
    std::unordered_map<Key, std::list<Node>::iterator, Hash> index;
  };
  static Key key_of(const boost::asio::ip::address& a, const KeyedHasher& hasher) noexcept;
  std::array<std::unique_ptr<Shard>, kShards> shards_;
};

}  // namespace velkd
