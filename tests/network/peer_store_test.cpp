#include "network/peer_store.hpp"

#include <gtest/gtest.h>

#include "network/memory_connection.hpp"
#include "network/peer_list_store.hpp"
#include "registry_fixture.hpp"
#include "network/port_support.hpp"
#include "runtime/testing.hpp"
#include "util/hex.hpp"

namespace velta::network {
namespace {

using testing::addr;
using testing::HandClockRegistry;
using testing::PeerDatabase;

using namespace std::chrono_literals;

blockchain::StoredPeer stored(std::string id, const char* quic, const char* udp, std::uint64_t age) {
  return {std::move(id), stored_socket_address(quic ? std::optional(addr(quic)) : std::nullopt),
          stored_socket_address(udp ? std::optional(addr(udp)) : std::nullopt), age};
}

std::optional<Bytes> stored_value(PeerDatabase& db) {
  return db.store->get(db.store->cf(storage::DEFAULT_CF), kStoredPeersKey).value();
}

std::unordered_map<std::string, PeerInfo> load(PeerDatabase& db, PeerClock::time_point now) {
  return runtime::run_to_completion(load_peers(db.store, now));
}

TEST(PeerStore, SavesTheRegistryAsTheStoredList) {
  PeerDatabase db;
  HandClockRegistry r;
  runtime::run_to_completion(save_peers(*r.manager, db.store));
  EXPECT_EQ(stored_value(db), Bytes(8, 0));
  EXPECT_TRUE(load(db, r.t).empty());

  PeerInfo a("a", r.t);
  a.quic_addr = addr("10.0.0.1:9001");
  r.add(a);
  r.t += 5900ms;
  runtime::run_to_completion(save_peers(*r.manager, db.store));
  EXPECT_EQ(util::hex_encode(*stored_value(db)),
            "0100000000000000"
            "010000000000000061"
            "01000000000a0000012923"
            "00"
            "0500000000000000");
  // Not in the `peers` family.
  EXPECT_FALSE(db.store->get(db.store->cf(storage::PEERS_CF), kStoredPeersKey).value());
}

TEST(PeerStore, ReloadedRecordsKeepOnlyAddressesAndAge) {
  PeerDatabase db;
  HandClockRegistry r;
  PeerInfo live("validator-1", r.t);
  live.score = 80;
  live.update_quic_state(addr("10.0.0.7:9001"), make_memory_connection(addr("10.0.0.7:9001")), r.t);
  live.update_gossip_state(addr("10.0.0.7:8001"), r.t);
  live.advertised_quic_port = 9001;
  live.advertised_udp_port = 8001;
  live.advertised_http_port = 8901;
  live.validator_pubkey = "validator-1";
  live.best_block_index = 12;
  r.add(live);
  PeerInfo placeholder("bootstrap_10.0.0.5_9001", r.t - 40s);
  placeholder.quic_addr = addr("10.0.0.5:9001");
  r.add(placeholder);
  runtime::run_to_completion(save_peers(*r.manager, db.store));

  const auto later = r.t + 10min;
  auto loaded = load(db, later);
  ASSERT_EQ(loaded.size(), 2u);
  const PeerInfo& v = loaded.at("validator-1");
  EXPECT_EQ(v.score.load(), 0);
  EXPECT_FALSE(v.quic_state);
  EXPECT_FALSE(v.gossip_state);
  EXPECT_FALSE(v.advertised_quic_port || v.advertised_udp_port || v.advertised_http_port);
  EXPECT_FALSE(v.validator_pubkey);
  EXPECT_EQ(v.best_block_index.load(), 0u);
  EXPECT_EQ(v.quic_addr, addr("10.0.0.7:9001"));
  EXPECT_EQ(v.udp_addr, addr("10.0.0.7:8001"));
  EXPECT_EQ(v.last_seen(), later);  // saved at age 0
  EXPECT_EQ(loaded.at("bootstrap_10.0.0.5_9001").last_seen(), later - 40s);
  std::lock_guard lock(v.qos_bucket->mutex);
  EXPECT_DOUBLE_EQ(v.qos_bucket->bucket.capacity, 100'000'000);
}

TEST(PeerStore, ReadingRules) {
  const auto now = PeerClock::time_point{} + 1000h;
  const std::uint64_t booted = 1000 * 3600;
  const Bytes two = blockchain::encode_stored_peers(
      {stored("p", "10.0.0.1:9001", nullptr, 5), stored("q", nullptr, "10.0.0.2:8001", 6)});
  Bytes count_three = two;
  count_three[0] = 3;
  Bytes trailing = two;
  trailing.push_back(0xff);
  Bytes bad_presence = blockchain::encode_stored_peers({stored("p", nullptr, nullptr, 5)});
  bad_presence[8 + 8 + 1] = 2;

  struct Row {
    const char* name;
    std::optional<Bytes> value;
    std::map<std::string, std::tuple<std::optional<SocketAddr>, std::optional<SocketAddr>, PeerClock::time_point>>
        expected;
  };
  const Row rows[] = {
      {"nothing stored", std::nullopt, {}},
      {"count 3 with two elements", count_three, {}},
      {"bad presence byte", bad_presence, {}},
      {"trailing bytes ignored",
       trailing,
       {{"p", {addr("10.0.0.1:9001"), std::nullopt, now - 5s}}, {"q", {std::nullopt, addr("10.0.0.2:8001"), now - 6s}}}},
      {"second duplicate wins",
       blockchain::encode_stored_peers({stored("p", "10.0.0.1:9001", nullptr, 5), stored("p", nullptr, "10.0.0.9:8001", 9)}),
       {{"p", {std::nullopt, addr("10.0.0.9:8001"), now - 9s}}}},
      {"IPv6",
       blockchain::encode_stored_peers({stored("v6", "[2001:db8::1]:9001", "[::1]:8001", 0)}),
       {{"v6", {addr("[2001:db8::1]:9001"), addr("[::1]:8001"), now}}}},
      {"age up to boot", blockchain::encode_stored_peers({stored("old", nullptr, nullptr, booted)}),
       {{"old", {std::nullopt, std::nullopt, PeerClock::time_point{}}}}},
      {"age beyond boot loads as now", blockchain::encode_stored_peers({stored("older", nullptr, nullptr, booted + 1)}),
       {{"older", {std::nullopt, std::nullopt, now}}}},
  };
  for (const auto& row : rows) {
    PeerDatabase db;
    if (row.value) {
      ASSERT_TRUE(db.store->put(db.store->cf(storage::DEFAULT_CF), kStoredPeersKey, *row.value));
    }
    auto loaded = load(db, now);
    EXPECT_EQ(loaded.size(), row.expected.size()) << row.name;
    for (const auto& [id, want] : row.expected) {
      auto it = loaded.find(id);
      ASSERT_NE(it, loaded.end()) << row.name;
      EXPECT_EQ(it->second.quic_addr, std::get<0>(want)) << row.name;
      EXPECT_EQ(it->second.udp_addr, std::get<1>(want)) << row.name;
      EXPECT_EQ(it->second.last_seen(), std::get<2>(want)) << row.name;
    }
  }
}

TEST(PeerStore, BatchPutGoesToTheDefaultFamily) {
  PeerDatabase db;
  const Bytes list = blockchain::encode_stored_peers({stored("p", "10.0.0.1:9001", nullptr, 1)});
  storage::WriteBatch batch;
  put_peers_in_batch(batch, list);
  ASSERT_TRUE(db.store->write(batch));
  EXPECT_EQ(stored_value(db), list);
  EXPECT_EQ(load(db, PeerClock::time_point{} + 1h).size(), 1u);
}

}  // namespace
}  // namespace velta::network

namespace velta::network {
namespace {

TEST(DatabasePeerList, SavesThroughTheStoreAndQueuesNothingWithoutAWriter) {
  testing::PeerDatabase db;
  testing::HandClockRegistry r;
  r.add(PeerInfo("a", r.t));
  DatabasePeerList list(db.store);
  runtime::run_to_completion(list.queue_peers(*r.manager));  // no write actor in this process
  EXPECT_FALSE(db.store->get(db.store->cf(storage::DEFAULT_CF), kStoredPeersKey).value());
  runtime::run_to_completion(list.save_peers(*r.manager));
  EXPECT_EQ(runtime::run_to_completion(load_peers(db.store, r.t)).count("a"), 1u);
}

}  // namespace
}  // namespace velta::network
