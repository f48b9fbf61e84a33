// A devnet validator: a token built over REST, signed by the client and submitted, appears in
// the token queries once final; a built transfer moves 5 to a fresh owner; a 2-of-3 multisig
// account with a proposal and two approvals survives a restart.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "contract/token_program.hpp"
#include "crypto/ed25519.hpp"
#include "network/http_client.hpp"
#include "node/node_identity.hpp"
#include "testing/node_process.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::json_u64;
using test_support::kNoProductionWaits;
using TokenProcess = test_support::NodeProcessFixture;

std::string sign_b58(const crypto::Ed25519KeyPair& key, ByteView message) {
  return util::base58_encode(crypto::ed25519_sign(key, message));
}

TEST_F(TokenProcess, BuiltTokenTransactionsApplyAndMultisigSurvivesRestart) {
  config_["disable_consensus"] = false;
  write_config();
  const std::vector<std::string> env = {"API_KEYS=token-key", "DISABLE_AUTO_HEAL=1", "DISABLE_AUTO_SYNC=yes",
                                        kNoProductionWaits[0], kNoProductionWaits[1]};
  pid_t pid = start({"--config", config_path()}, env);
  ASSERT_GT(pid, 0);
  std::optional<json> anchor;
  ASSERT_TRUE(wait_until(pid, [&] { return (anchor = get_json("/blockchain/recent_blockhash")).has_value(); }))
      << log_text();
  const auto key = node::read_genesis_keypair_file(
                       (fs::path(VELTA_SOURCE_DIR) / "config" / "networks" / "devnet" / "genesis_keypair.json").string())
                       .value()
                       .value();
  const std::string payer = util::base58_encode(key.public_key);

  auto post = [&](const std::string& path, const json& body, const std::string& headers = "") {
    network::testing::HttpClient client(http_port());
    auto reply = client.request("POST", path, headers + "Content-Type: application/json\r\n", body.dump());
    EXPECT_TRUE(reply);
    return reply.value_or(network::testing::HttpReply{});
  };
  // Builds, signs and submits one token operation; waits until its block is final.
  auto run_op = [&](const std::string& op, const json& params) -> json {
    const json body = {{"op", op},
                       {"payer", payer},
                       {"recent_blockhash_hex", (*anchor)["recent_blockhash"]},
                       {"last_valid_slot", json_u64(*anchor, "last_valid_slot")},
                       {"params", params}};
    auto built = post("/token/build", body);
    EXPECT_EQ(built.status, 200) << built.body;
    json reply = json::parse(built.body);
    const Bytes signing = util::hex_decode(reply["canonical_bytes_hex"].get<std::string>()).value();
    json tx = reply["unsigned_tx"];
    tx["signature"] = sign_b58(key, signing);
    auto submitted = post("/transactions/submit", tx, "x-api-key: token-key\r\n");
    EXPECT_EQ(submitted.status, 202) << submitted.body << "\n" << log_text();
    const std::string signature = tx["signature"];
    std::uint64_t slot = 0;
    EXPECT_TRUE(wait_until(pid, [&] {
      auto found = get_json("/transaction/" + signature);
      if (!found || !(*found)["slot"].is_number_unsigned()) return false;
      slot = (*found)["slot"].get<std::uint64_t>();
      return true;
    })) << log_text();
    EXPECT_TRUE(wait_until(pid, [&] {
      auto info = get_json("/api/chain_info");
      return info && json_u64(*info, "finalized_slot") >= slot;
    })) << log_text();
    return reply;
  };

  const json created = run_op("create", {{"name", "Process Coin"}, {"symbol", "pcn"}, {"decimals", 6},
                                         {"initial_supply", "1000"}});
  if (HasFailure()) return;
  const std::string mint = created["info"]["predicted_mint_address"];
  std::optional<json> found;
  ASSERT_TRUE(wait_until(pid, [&] { return (found = get_json("/token/mint/" + mint)).has_value(); }, 30s)) << log_text();
  EXPECT_EQ((*found)["mint"]["supply"], "1000");
  EXPECT_EQ((*found)["mint"]["symbol"], "PCN");

  const std::string fresh = util::base58_encode(crypto::ed25519_generate().public_key);
  const json opened = run_op("account_create", {{"mint", mint}, {"owner", fresh}});
  if (HasFailure()) return;
  const std::string sender_account = contract::derive_token_account_address(payer, mint);
  run_op("transfer", {{"source", sender_account},
                      {"destination", opened["info"]["predicted_token_account"]},
                      {"amount", 5}});
  if (HasFailure()) return;
  std::optional<json> theirs, ours;
  EXPECT_TRUE(wait_until(pid, [&] {
    theirs = get_json("/token/accounts/" + fresh);
    ours = get_json("/token/accounts/" + payer);
    return theirs && ours && (*theirs)["count"] == 1 && (*theirs)["accounts"][0]["amount"] == "5";
  }, 30s)) << (theirs ? theirs->dump() : "");
  ASSERT_TRUE(ours);
  bool seen = false;
  for (const auto& a : (*ours)["accounts"]) {
    if (a["address"] == sender_account) {
      seen = true;
      EXPECT_EQ(a["amount"], "995");
    }
  }
  EXPECT_TRUE(seen) << ours->dump();

  // Multisig: 2-of-3, one proposal approved by two owners.
  const std::array<crypto::Ed25519KeyPair, 3> owners = {crypto::ed25519_generate(), crypto::ed25519_generate(),
                                                        crypto::ed25519_generate()};
  std::vector<std::string> names;
  for (const auto& o : owners) names.push_back(util::base58_encode(o.public_key));
  auto account = post("/multisig/create", {{"owners", names}, {"threshold", 2}});
  ASSERT_EQ(account.status, 201) << account.body;
  const std::string address = json::parse(account.body)["address"];
  auto proposal = post("/multisig/propose", {{"multisig_address", address}, {"to", fresh}, {"amount", 42},
                                             {"proposer", names[0]}});
  ASSERT_EQ(proposal.status, 201) << proposal.body;
  const std::string id = json::parse(proposal.body)["proposal_id"];
  const ByteView id_bytes(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
  for (std::size_t i = 0; i < 2; ++i) {
    auto approved =
        post("/multisig/approve", {{"proposal_id", id}, {"owner", names[i]}, {"signature", sign_b58(owners[i], id_bytes)}});
    ASSERT_EQ(approved.status, 200) << approved.body;
  }

  auto [stopped, took] = stop(pid);
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  pid = start({"--config", config_path()}, env);
  ASSERT_GT(pid, 0);
  std::optional<json> kept;
  ASSERT_TRUE(wait_until(pid, [&] { return (kept = get_json("/multisig/account/" + address)).has_value(); }))
      << log_text();
  EXPECT_EQ((*kept)["owners"], json(names));
  const auto listed = get_json("/multisig/proposals/" + address);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["count"], 1);
  EXPECT_EQ((*listed)["proposals"][0]["approvals"].size(), 2u);
  EXPECT_EQ((*listed)["proposals"][0]["proposal_id"], id);
  const auto stats = get_json("/multisig/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, json({{"executed_proposals", 0}, {"pending_proposals", 1}, {"total_accounts", 1},
                          {"total_proposals", 1}}));
  auto [again, took_again] = stop(pid);
  EXPECT_EQ(again.status, 0) << again.output;
}

}  // namespace
}  // namespace velta::startup
