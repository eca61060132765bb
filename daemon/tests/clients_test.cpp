/*
 * Checks the table of clients by recording requests with made-up times and reading the entries
 * back, either as a limited snapshot or as the full contents of the shards. Times are passed in as
 * plain numbers, so ageing and eviction can be tested without waiting. The eviction test first
 * searches for addresses that share a shard, because capacity applies per shard.
 */
#include <gtest/gtest.h>

#include "daemon/clients.hpp"

namespace velkd {
namespace {

using boost::asio::ip::make_address;

// An empty table yields a default entry, so the caller's comparison fails without reading front()
// of an empty vector.
ClientEntry only(const ClientTable& t) {
  auto [total, rows] = t.snapshot(10);
  EXPECT_EQ(total, 1u);
  return rows.empty() ? ClientEntry{} : rows.front();
}

TEST(ClientTable, RecordsKindsAndFoldsMappedAddresses) {
  ClientTable t;
  t.record(make_address("192.0.2.1"), 100.0, RequestKind::Plain, 4);
  EXPECT_EQ(only(t), (ClientEntry{make_address("192.0.2.1"), 100, 100, 1, 0, 0, 4}));
  t.record(make_address("::ffff:192.0.2.1"), 101.0, RequestKind::Nts, 3);
  t.record(make_address("192.0.2.1"), 102.0, RequestKind::Limited, 9);
  // Plain and NTS requests give 2 in the first counter, NTS alone 1 in the second and limited ones
  // 1 in the third. The limited request moves the last time to 102 but leaves the version at 3,
  // not 9.
  EXPECT_EQ(only(t), (ClientEntry{make_address("192.0.2.1"), 100, 102, 2, 1, 1, 3}));

  ClientTable limited_first;
  limited_first.record(make_address("2001:db8::7"), 5.0, RequestKind::Limited, 4);
  EXPECT_EQ(only(limited_first), (ClientEntry{make_address("2001:db8::7"), 5, 5, 0, 0, 1, 0}));
}

TEST(ClientTable, SnapshotIsMostRecentFirstWithTheTotal) {
  ClientTable t;
  EXPECT_EQ(t.snapshot(500).first, 0u);
  for (std::uint32_t i = 0; i < 1200; ++i) {
    t.record(boost::asio::ip::address_v4(0xC6120000u + i), 1000.0 + i, RequestKind::Plain, 4);
  }
  auto [total, rows] = t.snapshot(500);
  EXPECT_EQ(total, 1200u);
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().last_seen, 2199.0);
  // The newest time is 1000 + 1199 = 2199, so the 500th row is 2199 - 499 = 1700.
  EXPECT_EQ(rows.back().last_seen, 1700.0);
}

std::vector<boost::asio::ip::address> same_shard(std::size_t n) {
  std::vector<boost::asio::ip::address> out;
  const std::size_t want = ClientTable::shard_index(make_address("10.0.0.0"));
  for (std::uint32_t i = 0; out.size() < n; ++i) {
    const boost::asio::ip::address a = boost::asio::ip::address_v4(0x0A000000u + i);
    if (ClientTable::shard_index(a) == want) out.push_back(a);
  }
  return out;
}

TEST(ClientTable, AFullShardDropsDayOldClientsElseTheLeastRecent) {
  const auto peers = same_shard(ClientTable::kShardCapacity + 1);
  const std::size_t cap = ClientTable::kShardCapacity;
  {
    ClientTable t;
    for (std::size_t i = 0; i < cap; ++i) t.record(peers[i], 1000.0 + i, RequestKind::Plain, 4);
    t.record(peers[cap], 5000.0, RequestKind::Plain, 4);
    auto all = t.shard_entries();
    EXPECT_EQ(all.size(), cap);
    // Nobody is a day old at 5000, so only peers[0], seen first at 1000, makes room.
    EXPECT_TRUE(std::none_of(all.begin(), all.end(),
                             [&](const ClientEntry& e) { return e.address == peers[0]; }));
  }
  {
    ClientTable t;
    for (std::size_t i = 0; i < 3; ++i) t.record(peers[i], 0.0, RequestKind::Plain, 4);
    for (std::size_t i = 3; i < cap; ++i) t.record(peers[i], 1.0, RequestKind::Plain, 4);
    // The age limit is inclusive: 86400 - 0 drops three clients, while those seen at 1.0 are 86399
    // old and stay.
    t.record(peers[cap], 86400.0, RequestKind::Plain, 4);  // exactly a day after the first three
    EXPECT_EQ(t.shard_entries().size(), cap - 3 + 1);
  }
}

}  // namespace
}  // namespace velkd
