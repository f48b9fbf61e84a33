#include "api/stake_routes.hpp"

#include <gtest/gtest.h>

#include "codec/compact.hpp"
#include "crypto/ed25519.hpp"
#include "peer_support.hpp"
#include "query_support.hpp"
#include "staking/delegation_record.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

std::array<std::uint8_t, 32> point(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
}

Bytes le8(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

struct StakeRig {
  test::ApiWorld world;
  test::QueryStores stores;
  std::vector<genesis::GenesisValidator> genesis_validators;
  std::optional<std::uint64_t> manager_slot;

  StakeRouteSources sources() {
    StakeRouteSources s;
    s.chain = world.chain_sources();
    s.chain.runtime_slot = [this] { return manager_slot; };
    s.database = [this] { return stores.database; };
    s.genesis_validators = [this] { return genesis_validators; };
    return s;
  }
  void put(const std::string& key, const Bytes& value) {
    storage::Store& db = stores.database->db();
    ASSERT_TRUE(db.put(db.cf(storage::STAKE_CF), storage::as_bytes(key), value));
  }
  void delegate(const std::string& delegator, const std::string& validator, std::uint64_t active,
                std::uint64_t pending, std::uint64_t deactivating = 0, std::uint64_t epoch = 0,
                std::uint64_t withdrawable = 0) {
    staking::DelegationRecord r{point(1), point(2), active, pending, deactivating, epoch, withdrawable};
    put("deleg:" + delegator + ":" + validator, *codec::compact_encode(r));
  }
  void set_slot(std::uint64_t slot) { (*world.chain->try_write())->current_slot = slot; }
  json ask_info(const std::string& query) { return test::reply_body(test::run(handle_stake_info(sources(), query))); }
};

TEST(StakeInfo, ValidatorReadAndQueue) {
  StakeRig rig;
  rig.set_slot(172'800);
  EXPECT_EQ(test::run(handle_stake_info(rig.sources(), "validator=&delegator=")).status, 400);
  EXPECT_EQ(test::reply_body(test::run(handle_stake_info(rig.sources(), ""))),
            json({{"error", "delegator and/or validator query params required"}}));
  EXPECT_EQ(rig.ask_info("validator=V"), json({{"activation_epoch", nullptr}, {"current_epoch", 1},
                                               {"current_slot", 172'800}, {"pending_incoming", 0},
                                               {"total_stake", 0}, {"validator", "V"}}));
  rig.put("val_total:V", le8(500));
  rig.put("q_act:9:x:V", le8(UINT64_MAX));
  rig.put("q_act:10:y:V", le8(7));
  rig.put("q_act:5:z:V", Bytes(7, 1));  // 7 bytes: ignored
  rig.put("q_act:4:z:W", le8(1));       // another validator
  const json info = rig.ask_info("validator=V");
  EXPECT_EQ(info["activation_epoch"], 10);  // "10" sorts before "9"
  EXPECT_EQ(info["pending_incoming"], UINT64_MAX);
  EXPECT_EQ(info["total_stake"], 500);
  rig.put("val_total:V", Bytes(7, 1));
  EXPECT_EQ(rig.ask_info("validator=V")["total_stake"], 0);
}

TEST(StakeInfo, DelegationForms) {
  StakeRig rig;
  rig.set_slot(172'799);
  test_support::CapturedLog log;
  EXPECT_EQ(rig.ask_info("delegator=D&validator=V"),
            json({{"active_amount", 0}, {"delegator", "D"}, {"message", "no delegation found"},
                  {"pending_activation", 0}, {"pending_deactivation", 0}, {"validator", "V"}}));
  rig.delegate("D", "V", 10, 20, 5, 41, 3);
  EXPECT_EQ(test::run(handle_stake_info(rig.sources(), "delegator=D&validator=V")).body,
            R"({"active_amount":10,"current_epoch":0,"current_slot":172799,"delegator":"D","last_update_epoch":41,)"
            R"("pending_activation":20,"pending_deactivation":5,"release_epoch":42,"validator":"V","withdrawable":3})");
  // Trailing bytes after the record are ignored.
  Bytes longer = *codec::compact_encode(staking::DelegationRecord{point(1), point(2), 1, 0, 0, 41, 0});
  longer.push_back(9);
  rig.put("deleg:D:W", longer);
  EXPECT_EQ(rig.ask_info("delegator=D&validator=W")["release_epoch"], 0);

  // 119 bytes, and a first key length of 31: the zero form and one warning each.
  const Bytes full = *codec::compact_encode(staking::DelegationRecord{point(1), point(2), 1, 2, 3, 4, 5});
  rig.put("deleg:delegator-long:validator-long", Bytes(full.begin(), full.end() - 1));
  Bytes short_key = full;
  short_key[0] = 31;
  rig.put("deleg:D:X", short_key);
  const json corrupt = rig.ask_info("delegator=delegator-long&validator=validator-long");
  EXPECT_EQ(corrupt["note"], "corrupt record detected, will be repaired on restart");
  EXPECT_EQ(corrupt["active_amount"], 0);
  EXPECT_EQ(corrupt.size(), 11u);
  EXPECT_EQ(rig.ask_info("delegator=D&validator=X")["withdrawable"], 0);
  EXPECT_EQ(log.count("⚠️ Corrupt deleg record in API for delegato:validato, returning zeros"), 1u);
  EXPECT_EQ(log.count("⚠️ Corrupt deleg record in API for D:X, returning zeros"), 1u);
}

TEST(StakeInfo, DelegatorSummaryAndDelegationsShareThePrefixRule) {
  StakeRig rig;
  rig.delegate("AB", "V2", UINT64_MAX, 1);
  rig.delegate("AB", "V1", 5, 2, 0, 0, 1);
  rig.delegate("AB", "V:colon", 1, 0);
  rig.delegate("ABC", "V9", 100, 100);
  rig.put("deleg:AB:bad", Bytes(10, 0));
  rig.put("deleg:AB:\xff", *codec::compact_encode(staking::DelegationRecord{point(1), point(2), 1, 0, 0, 0, 0}));

  const json summary = rig.ask_info("delegator=AB");
  std::vector<std::string> validators;
  for (const auto& d : summary["delegations"]) validators.push_back(d["validator"]);
  EXPECT_EQ(validators, (std::vector<std::string>{"V1", "V2", "V:colon", "\xEF\xBF\xBD"}));
  EXPECT_EQ(summary["active_amount"], UINT64_MAX);  // saturated
  EXPECT_EQ(summary["total_delegated"], UINT64_MAX);
  EXPECT_EQ(summary["pending_activation"], 3);
  EXPECT_EQ(summary["message"], "ok");
  EXPECT_EQ(summary["validator"], "");
  EXPECT_EQ(rig.ask_info("delegator=nobody")["message"], "no delegation found");

  const auto delegations = [&](const std::string& query) {
    return test::run(handle_stake_delegations(rig.sources(), query));
  };
  EXPECT_EQ(delegations("").status, 400);
  EXPECT_EQ(test::reply_body(delegations("delegator=")), json({{"error", "delegator query param required"}}));
  const json listed = test::reply_body(delegations("delegator=AB"));
  EXPECT_EQ(listed["count"], 3);  // the non-UTF-8 key and the undecodable value are left out
  EXPECT_EQ(listed["delegations"][2]["validator"], "V:colon");
  EXPECT_EQ(delegations("delegator=AB").body.substr(0, 59),
            R"({"count":3,"delegations":[{"active_amount":5,"last_update_e)");
  EXPECT_EQ(test::reply_body(delegations("delegator=Z")), json({{"count", 0}, {"delegations", json::array()}, {"delegator", "Z"}}));
}

TEST(StakeValidators, StoredTotalsThenGenesis) {
  StakeRig rig;
  rig.genesis_validators = {{"G1", 100, 0}, {"G2", 200, 0}};
  auto ask = [&] { return test::run(handle_stake_validators(rig.sources())).body; };
  EXPECT_EQ(ask(), R"({"count":2,"validators":[{"source":"genesis","total_active_stake":100,"validator":"G1"},)"
                   R"({"source":"genesis","total_active_stake":200,"validator":"G2"}]})");
  rig.put("val_total:B", le8(2));
  rig.put("val_total:A", le8(0));
  rig.put("val_total:G2", le8(9));
  rig.put("val_total:", le8(4));
  rig.put("val_total:C", Bytes(9, 0));
  rig.put("val_total:\xff", le8(1));
  rig.put("deleg:x:y", le8(1));
  EXPECT_EQ(ask(), R"({"count":5,"validators":[{"total_active_stake":4,"validator":""},)"
                   R"({"total_active_stake":0,"validator":"A"},{"total_active_stake":2,"validator":"B"},)"
                   R"({"total_active_stake":9,"validator":"G2"},)"
                   R"({"source":"genesis","total_active_stake":100,"validator":"G1"}]})");
}

TEST(StakeEpoch, SlotTableAndLockFallback) {
  StakeRig rig;
  struct Case {
    std::uint64_t slot, epoch, in_epoch, remaining;
  };
  for (const Case& c : {Case{0, 0, 0, 172'800}, Case{172'799, 0, 172'799, 1}, Case{172'800, 1, 0, 172'800}}) {
    rig.set_slot(c.slot);
    EXPECT_EQ(test::run(handle_stake_epoch(rig.sources())).body,
              fmt::format(R"({{"activation_delay_epochs":1,"current_epoch":{},"current_slot":{},)"
                          R"("deactivation_delay_epochs":1,"epoch_length":172800,"slot_in_epoch":{},)"
                          R"("slots_remaining_in_epoch":{}}})",
                          c.epoch, c.slot, c.in_epoch, c.remaining));
  }
  // A writer holding the chain past 2 s: the slot manager's slot, else 0.
  test_support::CapturedLog log;
  auto writer = rig.world.chain->try_write();
  for (std::optional<std::uint64_t> manager : {std::optional<std::uint64_t>(345'600), std::optional<std::uint64_t>()}) {
    rig.manager_slot = manager;
    test::ClockedReplies world;
    std::optional<http::Response> reply;
    world.start(handle_stake_epoch(rig.sources()), reply);
    world.advance(std::chrono::milliseconds(1'999));
    EXPECT_FALSE(reply);
    world.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(world.settle_until(reply));
    EXPECT_EQ(test::reply_body(*reply)["current_epoch"], manager ? 2 : 0);
  }
  EXPECT_EQ(log.count("[/api/stake/epoch] Read lock timed out, using cached slot"), 2u);
}

}  // namespace
}  // namespace velta::api
