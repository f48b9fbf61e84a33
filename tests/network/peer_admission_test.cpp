#include "network/peer_admission.hpp"

#include <gtest/gtest.h>

#include "testing/captured_log.hpp"
#include "network/connection_tie_breaker.hpp"
#include "network/memory_connection.hpp"
#include "registry_fixture.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::RegistryRig;

const SocketAddr kPeerAddr = addr("10.0.0.9:9001");

bool register_new(RegistryRig& rig, const std::string& id, std::shared_ptr<QuicConnection> conn, bool inbound = false) {
  return rig.run(register_connection(rig.manager, rig.store, id, kPeerAddr, std::move(conn), inbound));
}

// `n` records other than the peer's, each holding a QUIC state.
void fill_with_quic_states(RegistryRig& rig, int n) {
  for (int i = 0; i < n; ++i) {
    PeerInfo p("filler" + std::to_string(i), rig.now);
    p.quic_state = QuicPeerState{addr("10.1.0.1:9001"), nullptr, false};
    rig.add(p);
  }
}

TEST(Registration, OwnIdChangesNothing) {
  RegistryRig rig("Own11111");
  auto conn = make_memory_connection();
  EXPECT_FALSE(register_new(rig, "Own11111", conn));
  EXPECT_TRUE(conn->is_open());
  EXPECT_TRUE(rig.manager->peers().empty());
  EXPECT_EQ(rig.store->saves, 0);
}

TEST(Registration, ConnectionLimits) {
  const struct {
    int with_state;
    bool validator;
    bool peer_has_state;
    const char* refusal;  // null: adopted
  } cases[] = {
      {199, false, false, nullptr},
      {200, false, false, kMaxConnectionsReached},
      {200, true, false, nullptr},
      {499, true, false, nullptr},
      {500, true, false, kMaxValidatorConnectionsReached},
      {600, false, true, nullptr},  // an existing QUIC state skips the limits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.with_state << " validator=" << c.validator);
    RegistryRig rig;
    test_support::CapturedLog log;
    fill_with_quic_states(rig, c.peer_has_state ? c.with_state - 1 : c.with_state);
    if (c.peer_has_state) {
      PeerInfo p("Peer2222", rig.now);
      p.quic_state = QuicPeerState{kPeerAddr, nullptr, false};
      rig.add(p);
    }
    if (c.validator) rig.directory->stakes["Peer2222"] = 10;
    auto conn = make_memory_connection();
    EXPECT_EQ(register_new(rig, "Peer2222", conn), c.refusal == nullptr);
    if (c.refusal) {
      ASSERT_TRUE(conn->close_error());
      EXPECT_EQ(conn->close_error()->code, kCloseRefused);
      EXPECT_EQ(conn->close_error()->reason, c.refusal);
      EXPECT_TRUE(log.contains(c.validator ? "cap reached (500)" : "Max active connections reached (200)"));
      EXPECT_FALSE(rig.manager->peers().contains("Peer2222"));
    } else {
      EXPECT_TRUE(conn->is_open());
      EXPECT_EQ(log.contains("Bypassing non-validator limit"), c.validator && c.with_state >= 200);
    }
  }
}

TEST(Registration, WithoutAConnectionCreatesTheRecordOnly) {
  RegistryRig rig;
  fill_with_quic_states(rig, 250);
  EXPECT_FALSE(register_new(rig, "Peer2222", nullptr, true));
  const auto p = rig.get("Peer2222");
  EXPECT_FALSE(p.quic_state);
  EXPECT_EQ(p.quic_addr, kPeerAddr);
  EXPECT_EQ(rig.table_entry("Peer2222"), nullptr);
  EXPECT_EQ(rig.store->saves, 0);
}

TEST(Registration, EvictionOrder) {
  RegistryRig rig("Own11111");
  auto add = [&](const char* id, bool state, int score, std::chrono::seconds age) {
    PeerInfo p(id, rig.now - age);
    if (state) p.quic_state = QuicPeerState{kPeerAddr, nullptr, false};
    p.score = score;
    rig.add(p);
  };
  add("Own11111", false, 0, 999s);  // never chosen
  add("connected", true, 0, 900s);
  add("high", false, 50, 900s);
  add("low-recent", false, 10, 10s);
  add("low-old", false, 10, 20s);
  EXPECT_EQ(eviction_candidate(*rig.manager, rig.own), "low-old");
  rig.manager->remove_peer("low-old");
  EXPECT_EQ(eviction_candidate(*rig.manager, rig.own), "low-recent");
  rig.manager->remove_peer("low-recent");
  EXPECT_EQ(eviction_candidate(*rig.manager, rig.own), "high");
  rig.manager->remove_peer("high");
  EXPECT_EQ(eviction_candidate(*rig.manager, rig.own), "connected");
  rig.manager->remove_peer("connected");
  EXPECT_EQ(eviction_candidate(*rig.manager, rig.own), std::nullopt);
}

TEST(Registration, AFullRegistryEvictsForANewPeerOnly) {
  RegistryRig rig("Own11111");
  for (std::size_t i = 0; i < kMaxPeers; ++i) {
    PeerInfo p("p" + std::to_string(i), rig.now);
    p.score = i == 1234 ? 0 : 5;
    rig.add(p);
  }
  EXPECT_TRUE(register_new(rig, "p42", make_memory_connection()));  // known: nothing evicted
  EXPECT_EQ(rig.manager->peers().size(), kMaxPeers);
  EXPECT_TRUE(register_new(rig, "Newcomer", make_memory_connection()));
  EXPECT_EQ(rig.manager->peers().size(), kMaxPeers);
  EXPECT_FALSE(rig.manager->peers().contains("p1234"));
  EXPECT_TRUE(rig.manager->peers().contains("Newcomer"));
}

TEST(Registration, ValidatorPrivileges) {
  const struct {
    std::uint64_t stake;
    std::int32_t score;
    double capacity, refill;
    std::int32_t expected_score;
  } cases[] = {
      {1'000'000, -3, 5'000'000, 1'000'000, 100},
      {1'000'001, 150, 20'000'000, 5'000'000, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stake);
    RegistryRig rig;
    PeerInfo p("Val33333", rig.now);  // a full bucket of 100,000,000 tokens
    p.score = c.score;
    rig.add(p);
    rig.directory->stakes["Val33333"] = c.stake;
    EXPECT_TRUE(register_new(rig, "Val33333", make_memory_connection()));
    const auto after = rig.get("Val33333");
    EXPECT_EQ(after.score.load(), c.expected_score);
    EXPECT_EQ(after.validator_pubkey, "Val33333");
    std::lock_guard lock(after.qos_bucket->mutex);
    EXPECT_EQ(after.qos_bucket->bucket.capacity, c.capacity);
    EXPECT_EQ(after.qos_bucket->bucket.refill_rate, c.refill);
    EXPECT_EQ(after.qos_bucket->bucket.tokens, c.capacity);  // clamped to the new capacity
  }
}

TEST(Registration, AdoptionWritesTheRecordTheTableAndSaves) {
  RegistryRig rig;
  PeerInfo known("Peer2222", rig.now - 30s);
  known.udp_addr = addr("10.0.0.9:8001");
  rig.add(known);
  auto conn = make_memory_connection();
  EXPECT_TRUE(register_new(rig, "Peer2222", conn, true));
  const auto p = rig.get("Peer2222");
  ASSERT_TRUE(p.quic_state);
  EXPECT_EQ(p.quic_state->connection, conn);
  EXPECT_TRUE(p.quic_state->is_inbound);
  EXPECT_EQ(p.quic_state->addr, kPeerAddr);
  EXPECT_EQ(p.last_seen(), rig.now);
  EXPECT_EQ(p.dial_suppressed_until, rig.now + 10s);
  EXPECT_EQ(p.validator_pubkey, "Peer2222");
  EXPECT_EQ(p.gossip_state->addr, addr("10.0.0.9:8001"));
  EXPECT_EQ(rig.table_entry("Peer2222"), conn);
  EXPECT_EQ(rig.store->saves, 1);
  EXPECT_EQ(rig.directory->refreshes, 1);
  EXPECT_EQ(rig.manager->heartbeat_handles().try_read().value()->count("Peer2222"), 1u);
}

TEST(Registration, AliasIdsAdoptWithoutBindingAndWithoutAValidatorKey) {
  for (const char* id : {"bootstrap_10.0.0.9_9001", "10.0.0.9:9001"}) {
    SCOPED_TRACE(id);
    RegistryRig rig;
    int bindings = 0;
    rig.manager->hooks().bind_aliases = [&](PeerManager&, std::string, SocketAddr)
        -> runtime::Task<std::vector<std::string>> {
      ++bindings;
      co_return std::vector<std::string>{};
    };
    EXPECT_TRUE(register_new(rig, id, make_memory_connection()));
    EXPECT_FALSE(rig.get(id).validator_pubkey);
    EXPECT_EQ(bindings, 0);
    EXPECT_FALSE(register_new(rig, "Peer2222", nullptr));  // a real id binds even without a connection
    EXPECT_EQ(bindings, 1);
  }
}

TEST(Registration, ASecondRegistrationAbortsTheFirstHeartbeat) {
  RegistryRig rig;
  auto first = make_memory_connection();
  EXPECT_TRUE(register_new(rig, "Peer2222", first));
  const auto first_handle = rig.manager->heartbeat_handles().try_read().value()->at("Peer2222");
  first->close(0, "dropped");
  test_support::CapturedLog log;
  EXPECT_TRUE(register_new(rig, "Peer2222", make_memory_connection()));
  EXPECT_TRUE(first_handle.aborted());
  EXPECT_TRUE(log.contains("Aborted old heartbeat for Peer2222"));
  EXPECT_FALSE(rig.manager->heartbeat_handles().try_read().value()->at("Peer2222").aborted());
}

TEST(Registration, ATieBreakerRefusalKeepsTheRecordAndHoldsOffDialling) {
  RegistryRig rig("Own11111");
  auto existing = make_memory_connection();
  EXPECT_TRUE(register_new(rig, "Peer2222", existing, false));
  rig.now += 1s;
  auto offered = make_memory_connection();
  EXPECT_FALSE(register_new(rig, "Peer2222", offered, false));
  EXPECT_EQ(offered->close_error()->code, kCloseKeptExisting);
  const auto p = rig.get("Peer2222");
  EXPECT_EQ(p.quic_state->connection, existing);
  EXPECT_EQ(p.dial_suppressed_until, rig.now + 5s);
  EXPECT_EQ(rig.store->saves, 1);
}

}  // namespace
}  // namespace velta::network
