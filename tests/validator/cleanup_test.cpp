#include "network/memory_connection.hpp"
#include "validator/cleanup.hpp"

#include <gtest/gtest.h>

#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "runtime/testing.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using test::info;
using test::test_id;

std::vector<std::uint8_t> kept_ids(const CleanupDecision& d) {
  std::vector<std::uint8_t> out;
  for (const auto& v : d.kept) {
    for (std::uint8_t n = 1; n < 50; ++n) {
      if (v.public_key == test::test_key(n)) out.push_back(n);
    }
  }
  return out;
}

std::optional<std::vector<PeerObservation>> peers_of(std::initializer_list<PeerObservation> list) {
  return std::vector<PeerObservation>(list);
}

PeerObservation connected(std::string id, std::uint64_t idle = 1) { return {std::move(id), std::nullopt, true, idle}; }

class CleanupTest : public ::testing::Test {
 protected:
  test_support::ScopedEnv env_{{"CLEANUP_DISABLE", std::nullopt}, {"CLEANUP_THRESHOLD_NORMAL", std::nullopt}};
  const std::string me_ = test_id(1);
};

TEST_F(CleanupTest, RulesOfThePass) {
  using Peers = std::optional<std::vector<PeerObservation>>;
  struct Case {
    const char* name;
    std::vector<ValidatorInfo> candidates;
    Peers peers;
    std::vector<std::uint8_t> kept;
  };
  const Case cases[] = {
      {"empty list", {}, peers_of({}), {}},
      {"duplicates dropped, first kept", {info(1, 5), info(1, 9)}, peers_of({}), {1}},
      {"a lone dead validator with all the stake stays", {info(2, 10)}, peers_of({}), {2}},
      {"a lone dead validator without stake goes", {info(2, 0)}, peers_of({}), {}},
      {"dead 100 of 300 leaves the quorum: removed",
       {info(1, 100), info(2, 100), info(3, 100)}, peers_of({connected(test_id(2)), connected("relay-x")}), {1, 2}},
      {"dead 101 of 300 would break the quorum: kept",
       {info(1, 99), info(2, 100), info(3, 101)}, peers_of({connected(test_id(2)), connected("relay-x")}), {1, 2, 3}},
      {"N = 4 with two reachable texts: the pass runs",
       {info(1, 0), info(2, 0), info(3, 0), info(4, 0)}, peers_of({connected(test_id(2)), connected(test_id(3))}), {1, 2, 3}},
      {"N = 4 with one reachable text: partition guard",
       {info(1, 0), info(2, 0), info(3, 0), info(4, 0)}, peers_of({connected(test_id(2))}), {1, 2, 3, 4}},
      {"two dead validators of 25 % each both go",
       {info(1, 25), info(2, 25), info(3, 25), info(4, 25)}, peers_of({connected(test_id(2)), connected("relay-x")}),
       {1, 2}},
      {"no peer registry, N = 3: partition guard", {info(1, 0), info(2, 0), info(3, 0)}, std::nullopt, {1, 2, 3}},
      {"N = 1 never trips the guard", {info(2, 0)}, std::nullopt, {}},
      {"a stale but connected peer still counts",
       {info(1, 0), info(2, 0)}, peers_of({connected(test_id(2), 100'000)}), {1, 2}},
      {"a bound validator key resolves its peer",
       {info(1, 0), info(2, 0), info(3, 0)},
       peers_of({PeerObservation{"node-b", test_id(2), true, 1}, PeerObservation{"node-c", test_id(3), true, 1}}),
       {1, 2, 3}},
      {"a peer bound to another key counts once: partition guard",
       {info(1, 0), info(2, 0), info(3, 0), info(4, 0)}, peers_of({PeerObservation{"node-b", test_id(2), true, 1}}),
       {1, 2, 3, 4}},
      {"a peer without a connection is no evidence",
       {info(1, 0), info(2, 0)},
       peers_of({PeerObservation{test_id(2), std::nullopt, false, 0}, connected("relay-x")}), {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decision = decide_offline_cleanup(c.candidates, me_, false, c.peers);
    EXPECT_EQ(kept_ids(decision), c.kept);
  }
}

TEST_F(CleanupTest, SwitchAndStartupKeepEverythingButDuplicates) {
  const std::vector<ValidatorInfo> list = {info(2, 0), info(3, 0), info(2, 7)};
  env_.set("CLEANUP_DISABLE", "1");
  auto disabled = decide_offline_cleanup(list, me_, false, std::nullopt);
  EXPECT_EQ(kept_ids(disabled), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(disabled.kept[0].stake, 0U);
  EXPECT_TRUE(disabled.removed.empty());
  // Any other spelling leaves the pass on: N = 2 with no registry has need 1, so the guard trips.
  for (const char* other : {"true", "01"}) {
    env_.set("CLEANUP_DISABLE", other);
    test_support::CapturedLog log("info");
    decide_offline_cleanup(list, me_, false, std::nullopt);
    EXPECT_TRUE(log.contains("Partition guard tripped: only 0/1 peer validators reachable (need 1")) << other;
  }
  env_.unset("CLEANUP_DISABLE");
  test_support::CapturedLog log("info");
  auto startup = decide_offline_cleanup(list, me_, true, std::vector<PeerObservation>{});
  EXPECT_EQ(kept_ids(startup), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_TRUE(log.contains("[VALIDATOR CLEANUP] Startup grace active; skipping removal pass (2 validators)"));
}

TEST_F(CleanupTest, OnlineMarksOfTheKeptEntries) {
  util::FakeMonotonicClock clock(util::MonotonicClock::time_point(std::chrono::hours(1)));
  util::ScopedMonotonicClock scoped(clock);
  auto self = info(1, 0);
  auto seen_44 = info(2, 100);
  seen_44.last_seen = clock.now() - std::chrono::seconds(44);
  auto seen_45 = info(3, 100);
  seen_45.last_seen = clock.now() - std::chrono::seconds(45);
  auto live = info(4, 0);
  test_support::CapturedLog log("info");
  // Both dead validators carry too much stake to go; the connected one keeps the guard quiet.
  const auto decision = decide_offline_cleanup({self, seen_44, seen_45, live}, me_, false,
                                               std::vector<PeerObservation>{connected(test_id(4)), connected(test_id(2))});
  ASSERT_EQ(decision.kept.size(), 4U);
  EXPECT_TRUE(decision.kept[0].is_online);   // self, always
  EXPECT_TRUE(decision.kept[1].is_online);   // QUIC evidence
  EXPECT_FALSE(decision.kept[2].is_online);  // kept by the quorum guard, sighted 45 s ago
  EXPECT_TRUE(decision.kept[3].is_online);
  EXPECT_TRUE(log.contains("QUORUM GUARD: keeping dead validator " + test_id(3).substr(0, 8)));

  log.clear();
  const auto gossip_only = decide_offline_cleanup({self, seen_44, seen_45, live}, me_, false,
                                                  std::vector<PeerObservation>{connected(test_id(4)), connected("x")});
  EXPECT_TRUE(gossip_only.kept[1].is_online);
  EXPECT_TRUE(log.contains("[VALIDATOR ONLINE] " + test_id(2).substr(0, 8) + " marked online via gossip activity (no QUIC)"));
}

TEST_F(CleanupTest, LiveTextsGiveEvidenceOnlyAsValidKeys) {
  // A 33-byte value and a 32-byte non-point are no evidence; the validator goes.
  Bytes long_key(33, 7);
  std::array<std::uint8_t, 32> not_point{};
  not_point.fill(0xff);
  for (const auto& text : {util::base58_encode(long_key), util::base58_encode(not_point)}) {
    const auto decision = decide_offline_cleanup({info(1, 0), info(2, 0)}, me_, false,
                                                 std::vector<PeerObservation>{connected(text)});
    EXPECT_EQ(kept_ids(decision), (std::vector<std::uint8_t>{1}));
    ASSERT_EQ(decision.removed.size(), 1U);
    EXPECT_EQ(decision.removed[0], test::test_key(2));
  }
}

TEST(CleanupPass, RemovedValidatorsAreMarkedOfflineFromTheRegistry) {
  test_support::ScopedEnv env{{"CLEANUP_DISABLE", std::nullopt}, {"CLEANUP_THRESHOLD_NORMAL", std::nullopt}};
  test::TestStore store;
  auto clock_now = runtime::Clock::now();
  auto peers = std::make_shared<network::PeerManager>(nullptr, nullptr, [&] { return clock_now; });
  // Reachable through the transport's connection table only.
  network::PeerInfo b(test_id(2), clock_now);
  peers->peers().insert_or_assign(test_id(2), b);
  network::PeerInfo c(test_id(3), clock_now);
  peers->peers().insert_or_assign(test_id(3), c);
  auto gossip = std::make_shared<network::GossipNetworkGDP>(nullptr, nullptr, peers, nullptr);
  auto transport = std::make_shared<network::QuicTransport>();
  transport->active_connections.try_write().value()->emplace(test_id(2), network::make_memory_connection());
  transport->active_connections.try_write().value()->emplace(test_id(3), network::make_memory_connection());
  gossip->link_quic_transport(transport);
  ValidatorSetManager manager(store.db, std::make_shared<SetLock>(), gossip);

  auto kept = runtime::run_to_completion(
      cleanup_offline_validators({info(1, 0), info(2, 0), info(3, 0), info(4, 0)}, manager, false, test_id(1)));
  ASSERT_EQ(kept.size(), 3U);
  auto cf = store.db->cf(storage::VALIDATOR_STATUS_CF);
  auto mark = store.db->get(cf, test_id(4));
  ASSERT_TRUE(mark && *mark);
  EXPECT_EQ(std::string((*mark)->begin(), (*mark)->end()), "offline");
  EXPECT_FALSE(*store.db->get(cf, test_id(2)));

  // Without the family every write fails and the pass still returns its list.
  test::TestStore bare({"default"});
  ValidatorSetManager no_family(bare.db, std::make_shared<SetLock>(), gossip);
  test_support::CapturedLog log("warn");
  auto again = runtime::run_to_completion(
      cleanup_offline_validators({info(1, 0), info(2, 0), info(3, 0), info(4, 0)}, no_family, false, test_id(1)));
  EXPECT_EQ(again.size(), 3U);
  EXPECT_TRUE(log.contains("[VALIDATOR CLEANUP] Failed to persist OFFLINE for " + test_id(4).substr(0, 8) +
                           ": Column family 'validator_status' not found"));
}

}  // namespace
}  // namespace velta::validator
