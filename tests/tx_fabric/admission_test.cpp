#include <gtest/gtest.h>

#include "ingress_rig.hpp"
#include "transaction/transaction_compact.hpp"
#include "tx_fabric/forwarding.hpp"
#include "tx_fabric/speculation.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::TxOrigin;

transaction::Transaction with_origin(TxOrigin origin) {
  auto tx = signed_transfer(1);
  tx.origin = origin;
  return tx;
}

TEST(Admission, OriginBroadcastAndRelayDecideWhereATransactionGoes) {
  struct Case {
    const char* name;
    TxOrigin origin;
    bool broadcast;
    bool relay_peers;
    bool relay_accepts;
    std::size_t gossiped;
    std::size_t forwarded;
  };
  const std::vector<Case> cases = {
      {"local, no relay peers: forwarded and gossiped", TxOrigin::Local, true, false, false, 1, 1},
      {"synthetic like local", TxOrigin::Synthetic, true, false, false, 1, 1},
      {"network is never rebroadcast", TxOrigin::Network, true, false, false, 0, 0},
      {"replay is never rebroadcast", TxOrigin::Replay, true, false, false, 0, 0},
      {"broadcast off", TxOrigin::Local, false, false, false, 0, 0},
      {"relay peers take it", TxOrigin::Local, true, true, true, 0, 0},
      {"a refused relay falls back to gossip", TxOrigin::Local, true, true, false, 1, 0},
  };
  for (const auto& c : cases) {
    IngressRig rig;
    rig.relay_peers = c.relay_peers;
    rig.relay_accepts = c.relay_accepts;
    auto engine = std::make_shared<FakeLeaderEngine>(false);
    rig.leader = engine;
    rig.start();
    CapturedLog log;
    auto tx = with_origin(c.origin);
    rig.fabric->in_flight.try_insert(tx.tx_hash, 0);
    rig.ingress->admit_transaction(tx, c.broadcast);
    rig.ctx.poll();
    EXPECT_EQ(rig.gossiped.size(), c.gossiped) << c.name;
    EXPECT_EQ(engine->forwarded.size(), c.forwarded) << c.name;
    EXPECT_EQ(rig.fabric->ingress_generation.load(), 1u) << c.name;
    EXPECT_GT(rig.fabric->last_submit_us.load(), 0u) << c.name;
    EXPECT_FALSE(rig.fabric->in_flight.contains(tx.tx_hash)) << c.name;
    EXPECT_EQ(rig.ingress->background_tasks(), 0u) << c.name;
    const bool skip_logged = log.contains("[Pipeline] Skipping rebroadcast for origin");
    EXPECT_EQ(skip_logged, c.broadcast && (c.origin == TxOrigin::Network || c.origin == TxOrigin::Replay)) << c.name;
    if (c.gossiped == 1) {
      const auto& m = rig.gossiped.front();
      EXPECT_EQ(m.sender, "node-under-test");
      EXPECT_EQ(m.ttl, 5);
      EXPECT_EQ(m.data.index(), 10u);
      EXPECT_EQ(std::get<network::gossip::Tx>(m.data).tx, tx);
    }
  }
}

TEST(Admission, ALeaderHoldsItsOwnTransactionsForTheNextSlot) {
  IngressRig rig;
  auto engine = std::make_shared<FakeLeaderEngine>(true);
  rig.leader = engine;
  rig.start();
  auto tx = with_origin(TxOrigin::Local);
  tx.fee = 10'000;
  rig.ingress->admit_transaction(tx, true);
  rig.ctx.poll();
  ASSERT_EQ(engine->held.size(), 1u);
  const PreValidatedTx& held = engine->held.front();
  EXPECT_TRUE(held.tx_data.empty());
  EXPECT_EQ(held.priority, ForwardPriority::Critical);
  EXPECT_EQ(held.target_slot, 42u);
  EXPECT_TRUE(held.signature_verified);
  EXPECT_EQ(held.received_at_ns, held.validated_at_ns);
  EXPECT_GT(held.received_at_ns, 0u);
  EXPECT_EQ(rig.gossiped.size(), 1u);  // and gossiped
}

TEST(ForwardingRecords, KeysHashesAndPayload) {
  const std::string forty(40, 'a');
  Hash32 evm = account_key_32("0x" + forty);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(evm[static_cast<std::size_t>(i)], 0) << i;
  EXPECT_EQ(evm[12], 0xaa);
  EXPECT_EQ(evm[31], 0xaa);
  EXPECT_EQ(account_key_32("0Xzz"), Hash32{});
  EXPECT_EQ(account_key_32("not base58 0OIl"), Hash32{});
  auto kp = key(3);
  EXPECT_EQ(account_key_32(util::base58_encode(kp.public_key)), kp.public_key);

  auto tx = signed_transfer(1);
  tx.tx_hash = "abcd";
  tx.amount = (static_cast<u128>(1) << 70);
  tx.read_set = {"11111111111111111111111111111111", "?"};
  auto fwd = forward_record(tx);
  EXPECT_EQ(fwd.tx_hash[0], 0xab);
  EXPECT_EQ(fwd.tx_hash[1], 0xcd);
  EXPECT_EQ(fwd.tx_hash[2], 0);
  EXPECT_EQ(fwd.amount, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(fwd.read_set.size(), 2u);
  EXPECT_EQ(fwd.read_set[1], Hash32{});
  EXPECT_EQ(*transaction::decode_transaction_record(fwd.tx_data), tx);
  EXPECT_FALSE(fwd.signature_verified);
  tx.tx_hash = "zz";
  EXPECT_EQ(forward_record(tx).tx_hash, Hash32{});

  struct Tier {
    std::uint64_t fee;
    ForwardPriority priority;
  };
  for (const auto& t : std::vector<Tier>{{1'999, ForwardPriority::Standard},
                                         {2'000, ForwardPriority::Elevated},
                                         {4'999, ForwardPriority::Elevated},
                                         {5'000, ForwardPriority::High},
                                         {9'999, ForwardPriority::High},
                                         {10'000, ForwardPriority::Critical}}) {
    EXPECT_EQ(forward_priority_for_fee(t.fee), t.priority) << t.fee;
  }
}

TEST(Speculation, KeySetsByType) {
  std::vector<transaction::KvAccess> kv = {{"c", "k1", true}, {"c", "k2", false}};
  auto vote = speculation_key_sets("Vote", "a", "b", kv);
  EXPECT_TRUE(vote.reads.empty());
  EXPECT_EQ(vote.writes, std::vector<std::string>{"a"});
  auto transfer = speculation_key_sets("Transfer", "a", "", kv);
  EXPECT_EQ(transfer.reads, std::vector<std::string>{"a"});
  auto call = speculation_key_sets("ContractCall", "a", "b", kv);
  EXPECT_EQ(call.reads, (std::vector<std::string>{"a", "kv:c:k1", "kv:c:k2"}));
  EXPECT_EQ(call.writes, (std::vector<std::string>{"a", "kv:c:k1"}));
}

TEST(Speculation, RulesRecordsAndTheCap) {
  SpeculativeEngine off(false);
  off.speculate_transaction("h", "Transfer", "a", "b", 1, 1, {});
  EXPECT_EQ(off.record_count(), 0u);

  SpeculativeEngine engine(true, 3);
  engine.speculate_transaction("free", "Transfer", "nobody", "b", 0, 0, {});
  EXPECT_TRUE(engine.record("free")->success);
  engine.speculate_transaction("poor", "Transfer", "nobody", "b", 5, 2, {});
  EXPECT_EQ(engine.record("poor")->failure, "Insufficient balance: have 0, need 7");

  engine.set_account("rich", SpeculativeAccount{100, std::nullopt, 3});
  engine.speculate_transaction("pay", "Transfer", "rich", "b", 30, 5, {});
  auto pay = engine.record("pay");
  ASSERT_TRUE(pay && pay->success);
  EXPECT_EQ(pay->writes, (std::vector<std::pair<std::string, u128>>{{"rich", 65}, {"b", 30}}));
  EXPECT_EQ(pay->reads.front().value.version, 3u);

  engine.speculate_transaction("over-cap", "Vote", "nobody", "", 0, 1, {});
  EXPECT_FALSE(engine.record("over-cap"));  // the map is full
  engine.speculate_transaction("pay", "Vote", "nobody", "", 0, 1, {});  // replacing is fine
  EXPECT_EQ(engine.record("pay")->failure, "Insufficient fee balance for vote");
  EXPECT_EQ(engine.speculated(), 4u);
  EXPECT_EQ(engine.remove_records({"pay", "free", "absent"}), 2u);
  engine.speculate_transaction("call", "ContractCall", "nobody", "", 0, 1, {{"c", "k", true}});
  EXPECT_EQ(engine.record("call")->failure, "Insufficient fee balance for contract");
  EXPECT_EQ(engine.record("call")->reads.size(), 1u);  // contract keys are not read from the view
}

TEST(Speculation, AdmissionSpeculatesWhenSwitchedOn) {
  IngressRig rig;
  rig.speculation = std::make_shared<SpeculativeEngine>(true);
  rig.start();
  auto tx = with_origin(TxOrigin::Network);
  rig.ingress->admit_transaction(tx, true);
  auto rec = rig.speculation->record(tx.tx_hash);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->type_name, "Transfer");
  EXPECT_FALSE(rec->success);  // the view holds no balance for the sender
}

}  // namespace
}  // namespace velta::tx_fabric
