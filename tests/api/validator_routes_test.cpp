#include "api/validator_routes.hpp"

#include <gtest/gtest.h>

#include "codec/compact.hpp"
#include "query_support.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"

namespace velta::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;


struct ValidatorRig {
  test::QueryStores stores;
  validator::SharedSetLock set = std::make_shared<validator::SetLock>();
  bool with_set = true;
  std::vector<genesis::GenesisValidator> genesis_validators;
  std::string node_id = test::validator_text_of(1);
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;

  ValidatorRouteSources sources() {
    ValidatorRouteSources s;
    s.validator_set = [this] { return with_set ? set : nullptr; };
    s.database = [this] { return stores.database; };
    s.genesis_validators = [this] { return genesis_validators; };
    s.node_id = [this] { return node_id; };
    s.steady_now = [this] { return now; };
    return s;
  }
  void add(std::uint8_t n, std::uint64_t stake, bool online) {
    (*set->try_write())->validators.emplace_back(test::validator_key_of(n), stake, online);
  }
  json listing() { return test::reply_body(test::run(handle_network_validators(sources()))); }
};

TEST(NetworkValidators, SummaryTable) {
  ValidatorRig rig;
  // Three online with this node among them.
  for (std::uint8_t n : {1, 2, 3}) rig.add(n, 5'000, true);
  json doc = rig.listing();
  EXPECT_EQ(doc["validators"].size(), 3u);
  EXPECT_EQ(doc["consensus_info"], json({{"algorithm", "Vornic BFT"}, {"current_participation", 3},
                                         {"participation_rate", 100.0}, {"required_for_consensus", 3}}));
  EXPECT_EQ(doc["network_status"], json({{"can_reach_consensus", true}, {"network_resilience", "high"}}));
  EXPECT_EQ(doc["validators"][0]["stake"], "5000");
  EXPECT_EQ(doc["validators"][0]["stake_weight"], 5000);

  // Four with two online, this node absent: the self entry makes five, three active.
  rig.set = std::make_shared<validator::SetLock>();
  rig.add(4, 1, true);
  rig.add(5, 1, false);
  rig.add(6, 1, true);
  rig.add(7, 1, false);
  (*rig.set->try_write())->validators[0].last_seen = rig.now - std::chrono::milliseconds(90'700);
  test_support::CapturedLog log;
  const std::string body = test::run(handle_network_validators(rig.sources())).body;
  doc = json::parse(body);
  EXPECT_NE(body.find(R"("participation_rate":60.0)"), std::string::npos);
  EXPECT_EQ(doc["validator_summary"], json({{"active_validators", 3}, {"consensus_threshold", 4},
                                            {"inactive_validators", 2}, {"network_health", "healthy"},
                                            {"total_validators", 5}}));
  EXPECT_EQ(doc["network_status"]["can_reach_consensus"], false);
  EXPECT_EQ(doc["validators"][0]["last_seen"], 90);
  EXPECT_EQ(doc["validators"][1]["status"], "inactive");
  EXPECT_EQ(doc["validators"][4], json({{"id", test::validator_text_of(1)}, {"is_validator", true}, {"last_seen", 0}, {"online", true},
                                        {"pubkey", test::validator_text_of(1)}, {"slash_count", 0}, {"stake", "100000000000"},
                                        {"stake_weight", 100000000000ULL}, {"status", "active"},
                                        {"validator_id", test::validator_text_of(1)}}));
  EXPECT_TRUE(log.contains("🔧 API: Added self-node " + test::validator_text_of(1) + " to validator list"));
  EXPECT_TRUE(log.contains("API: Retrieved 4 validators from Vornic manager"));

  // No directory and no genesis validators: the self entry alone.
  rig.with_set = false;
  doc = rig.listing();
  EXPECT_EQ(doc["validator_summary"]["total_validators"], 1);
  EXPECT_EQ(doc["network_status"]["network_resilience"], "medium");
  EXPECT_EQ(doc["consensus_info"]["participation_rate"], 100.0);
  EXPECT_TRUE(log.contains("⚠️ No Vornic validator manager found, using genesis validators"));
}

TEST(ValidatorsInfo, CreditsAndSlotFigures) {
  ValidatorRig rig;
  rig.add(1, 10, true);
  rig.add(2, 20, false);
  (*rig.set->try_write())->total_stake = 99;
  auto put = [&](std::uint8_t n, const std::string& record) {
    storage::Store& db = rig.stores.database->db();
    ASSERT_TRUE(db.put(db.cf(storage::DEFAULT_CF), storage::as_bytes("vote_account:" + test::validator_text_of(n)), storage::as_bytes(record)));
  };
  put(1, R"( {"node_pubkey":"n","authorized_voter":"v","authorized_withdrawer":"w","commission":10,"credits":42,"activation_epoch":3,"is_active":false} )");
  const std::string body = test::run(handle_validators_info(rig.sources())).body;
  EXPECT_EQ(body.substr(0, 31), R"({"current":[{"activated_stake":)");
  const json doc = json::parse(body);
  EXPECT_EQ(doc["current"][0], json({{"activated_stake", 10}, {"commission", 5}, {"credits", 42},
                                     {"epoch_credits", json::array({json::array({0, 42, 0})})},
                                     {"epoch_vote_account", true}, {"identity", test::validator_text_of(1)}, {"last_vote", 0},
                                     {"root_slot", 0}, {"stake", 10}}));
  EXPECT_EQ(doc["current"][1]["credits"], 0);
  EXPECT_EQ(doc["delinquent"], json::array());
  EXPECT_EQ(doc["total_active_stake"], 99);
  EXPECT_EQ(doc["validator_count"], 2);

  struct Epoch {
    std::uint64_t epoch, last_vote, root_slot;
  };
  for (const Epoch& e : {Epoch{1, 172'799, 172'736}, Epoch{UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - 64}}) {
    (*rig.set->try_write())->epoch = e.epoch;
    const json d = test::reply_body(test::run(handle_validators_info(rig.sources())));
    EXPECT_EQ(d["current"][0]["last_vote"], e.last_vote);
    EXPECT_EQ(d["current"][0]["root_slot"], e.root_slot);
    EXPECT_EQ(d["current"][0]["epoch_credits"][0][0], e.epoch);
  }
}

TEST(ValidatorsInfo, StoredRecordForms) {
  const std::string fields = R"("node_pubkey":"n","authorized_voter":"v","authorized_withdrawer":"w")";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> credits;
  };
  const std::vector<Case> cases{
      {"{" + fields + R"(,"commission":10,"credits":42,"activation_epoch":3,"is_active":false,"extra":1})", 42},
      {R"(["n","v","w",10,42,3,false])", 42},
      {R"(["n","v","w",10,42,3])", std::nullopt},
      {"{" + fields + R"(,"commission":10,"credits":42,"credits":43,"activation_epoch":3,"is_active":false})", std::nullopt},
      {"{" + fields + R"(,"commission":300,"credits":42,"activation_epoch":3,"is_active":false})", std::nullopt},
      {"{" + fields + R"(,"commission":10,"credits":42,"activation_epoch":3,"is_active":false} x)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vote_record_credits(c.text), c.credits) << c.text;
}

TEST(VoteAccounts, DecodableAccountsInKeyOrder) {
  ValidatorRig rig;
  storage::Store& db = rig.stores.database->db();
  auto put = [&](const std::string& key, const Bytes& value) {
    ASSERT_TRUE(db.put(db.cf(storage::VOTE_ACCOUNTS_CF), storage::as_bytes(key), value));
  };
  EXPECT_EQ(test::run(handle_vote_accounts(rig.sources(), "GET")).body, "[]");
  quellon::VoteAccount full{"node", "voter", "withdrawer", 7, 12, 3, 99, {quellon::Vote{{1, 2}, "h", std::nullopt}}};
  quellon::VoteAccount bare{"n2", "v2", "w2", 0, std::nullopt, 0, 0, {}};
  put("b", *codec::compact_encode(*quellon::new_vote_program_account("b", full, 1)));
  put("a", *codec::compact_encode(*quellon::new_vote_program_account("a", bare, 1)));
  put("c", Bytes{1, 2, 3});
  quellon::ProgramAccount not_vote{"d", quellon::AccountOwner::Vote, 1, Bytes{9}};
  put("d", *codec::compact_encode(not_vote));
  EXPECT_EQ(test::run(handle_vote_accounts(rig.sources(), "GET")).body,
            R"([{"node_pubkey":"n2","authorized_voter":"v2","authorized_withdrawer":"w2","commission":0,"root_slot":null,)"
            R"("credits":0,"last_timestamp":0,"votes":[]},)"
            R"({"node_pubkey":"node","authorized_voter":"voter","authorized_withdrawer":"withdrawer","commission":7,)"
            R"("root_slot":12,"credits":3,"last_timestamp":99,"votes":[{"slots":[1,2],"hash":"h","timestamp":null}]}])");
  EXPECT_EQ(test::run(handle_vote_accounts(rig.sources(), "POST")).status, 405);
}

}  // namespace
}  // namespace velta::api
