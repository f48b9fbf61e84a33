// The start-up check of the persisted genesis accounts, at genesis and after the chain
// has moved on.
#include <gtest/gtest.h>

#include <functional>

#include "db_support.hpp"
#include "genesis/genesis_accounts_check.hpp"
#include "genesis/genesis_init.hpp"
#include "genesis/genesis_records.hpp"
#include "blockchain/block_compact.hpp"
#include "storage/keys.hpp"
#include "storage/pending_commits.hpp"

namespace velta::genesis {
namespace {

using quellon::AccountOwner;
using quellon::ProgramAccount;

class PersistedGenesisAccounts : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(initialize_genesis_once(f.db())); }

  template <class T>
  T read(std::string_view family, const std::string& key) {
    auto row = f.store().get(f.cf(family), key).value().value();
    return codec::compact_decode<T>(row).value();
  }
  template <class T>
  void write(std::string_view family, const std::string& key, const T& record) {
    ASSERT_TRUE(f.store().put(f.cf(family), key, codec::compact_encode(record).value()));
  }
  // Rewrites the data of a program account through `change`.
  template <class State>
  void change_state(std::string_view family, const std::string& key, const std::function<void(State&)>& change) {
    auto account = read<ProgramAccount>(family, key);
    auto state = codec::compact_decode<State>(account.data).value();
    change(state);
    account.data = codec::compact_encode(state).value();
    write(family, key, account);
  }
  void set_meta_be8(std::string_view key, std::uint64_t v) {
    ASSERT_TRUE(f.store().put(f.cf("meta_cf"), key, storage::be8(v)));
  }
  Status check() { return verify_genesis_state(f.db(), *embedded_genesis_manifest()); }

  test::TestGenesisDocs docs;
  test::GenesisDbFixture f{docs};
  const std::string v = docs.validator;
  const std::string vote_key = "vote_" + v;
  const std::string stake_key = "stake_" + v;
};

TEST_F(PersistedGenesisAccounts, FreshGenesisPasses) {
  EXPECT_EQ(genesis_check_depth(f.db()), GenesisCheckDepth::Full);
  EXPECT_TRUE(check());
  test::CapturedLog log("info");
  EXPECT_TRUE(validate_persisted_genesis_accounts(f.db(), *embedded_genesis_manifest()));
  EXPECT_TRUE(log.contains("[GENESIS] Validating persisted genesis account references..."));
  EXPECT_TRUE(log.contains("[GENESIS] Persisted account validation passed"));
}

TEST_F(PersistedGenesisAccounts, AtGenesisEveryFieldMustMatch) {
  struct Case {
    std::string label;
    std::function<void()> change;
    std::string expected;  // whole error, or its beginning when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"spent liquid balance", [&] { write("accounts", "treasury", account::AccountData{900, std::nullopt}); },
       "genesis balance account treasury mismatch: expected 1000, found 900"},
      {"empty data where none was", [&] { write("accounts", "treasury", account::AccountData{1000, Bytes{}}); },
       "genesis balance account treasury storage mismatch"},
      {"missing liquid account", [&] { ASSERT_TRUE(f.store().del(f.cf("accounts"), "treasury")); },
       "missing genesis balance account treasury"},
      {"short liquid row", [&] { ASSERT_TRUE(f.store().put(f.cf("accounts"), "treasury", "short")); },
       "decode genesis balance account treasury: ..."},
      {"stake without reserve", [&] {
         auto a = read<ProgramAccount>("stake_accounts", stake_key);
         a.balance = 5000;
         write("stake_accounts", stake_key, a);
       },
       "genesis stake account " + stake_key + " balance mismatch: expected 1005000, found 5000"},
      {"stake under another address", [&] {
         auto a = read<ProgramAccount>("stake_accounts", stake_key);
         a.pubkey = "other";
         write("stake_accounts", stake_key, a);
       },
       "genesis stake account " + stake_key + " stored under the wrong public key other"},
      {"stake without delegation",
       [&] { change_state<quellon::StakeAccount>("stake_accounts", stake_key, [](auto& s) { s.delegation.reset(); }); },
       "genesis stake account " + stake_key + " has no delegation"},
      {"stake delegated elsewhere",
       [&] { change_state<quellon::StakeAccount>("stake_accounts", stake_key, [](auto& s) { s.delegation->voter = "x"; }); },
       "genesis stake account " + stake_key + " delegation metadata mismatch"},
      {"vote with a recorded vote", [&] {
         change_state<quellon::VoteAccount>("vote_accounts", vote_key,
                                            [](auto& s) { s.votes.push_back(quellon::Vote{{5}, "h", std::nullopt}); });
       },
       "genesis vote account " + vote_key + " metadata mismatch"},
      {"vote owned by the stake program", [&] {
         auto a = read<ProgramAccount>("vote_accounts", vote_key);
         a.owner = AccountOwner::Stake;
         write("vote_accounts", vote_key, a);
       },
       "genesis vote account " + vote_key + " has non-vote owner"},
      {"undecodable vote row", [&] { ASSERT_TRUE(f.store().put(f.cf("vote_accounts"), vote_key, "x")); },
       "decode genesis vote account " + vote_key + ": ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const test::Rows before = test::dump_rows(f.db());
    c.change();
    auto st = check();
    ASSERT_FALSE(st);
    if (c.expected.ends_with("...")) {
      EXPECT_EQ(st.error().rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << st.error();
    } else {
      EXPECT_EQ(st.error(), c.expected);
    }
    // Restore the genesis rows for the next case.
    for (const auto& [where, value] : before) ASSERT_TRUE(f.store().put(f.cf(where.first), where.second, value));
  }
  test::CapturedLog log("info");
  write("accounts", "treasury", account::AccountData{1, std::nullopt});
  auto st = validate_persisted_genesis_accounts(f.db(), *embedded_genesis_manifest());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "persisted genesis account validation failed; manual recovery is required");
  EXPECT_TRUE(log.contains("[GENESIS] Persisted account validation failed; refusing automatic repair because it could "
                           "recreate spent or removed state"));
}

TEST_F(PersistedGenesisAccounts, AfterTheFirstBlocksOnlyIdentitiesAreChecked) {
  // Block 1 moved coins out of the treasury to the validator, the validator voted and its
  // stake earned rewards.
  set_meta_be8("latest_block_index", 1);
  write("accounts", "treasury", account::AccountData{900, std::nullopt});
  write("accounts", v, account::AccountData{800, Bytes{'v'}});
  change_state<quellon::VoteAccount>("vote_accounts", vote_key, [](auto& s) {
    s.votes.push_back(quellon::Vote{{1}, "h", 7});
    s.credits = 1;
    s.root_slot = 1;
  });
  auto stake = read<ProgramAccount>("stake_accounts", stake_key);
  stake.balance += 10;
  write("stake_accounts", stake_key, stake);

  EXPECT_EQ(genesis_check_depth(f.db()), GenesisCheckDepth::Identity);
  EXPECT_TRUE(check());
  EXPECT_TRUE(validate_persisted_genesis_accounts(f.db(), *embedded_genesis_manifest()));
  // The same database at genesis depth would have refused.
  EXPECT_FALSE(verify_genesis_state(f.db(), *embedded_genesis_manifest(), GenesisCheckDepth::Full));

  // A committed account slot alone also ends the genesis depth.
  set_meta_be8("latest_block_index", 0);
  set_meta_be8("accounts_committed_slot", 3);
  EXPECT_TRUE(check());

  // Identities still have to hold.
  const test::Rows moved = test::dump_rows(f.db());
  struct Case {
    std::string label;
    std::function<void()> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"liquid account gone", [&] { ASSERT_TRUE(f.store().del(f.cf("accounts"), v)); }, "missing genesis balance account " + v},
      {"vote account of another node",
       [&] { change_state<quellon::VoteAccount>("vote_accounts", vote_key, [](auto& s) { s.node_pubkey = "x"; }); },
       "genesis vote account " + vote_key + " metadata mismatch"},
      {"stake authority changed",
       [&] { change_state<quellon::StakeAccount>("stake_accounts", stake_key, [](auto& s) { s.staker = "x"; }); },
       "genesis stake account " + stake_key + " authority metadata mismatch"},
      {"stake owned by the vote program", [&] {
         auto a = read<ProgramAccount>("stake_accounts", stake_key);
         a.owner = AccountOwner::Vote;
         write("stake_accounts", stake_key, a);
       },
       "genesis stake account " + stake_key + " has non-stake owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    auto st = check();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.expected);
    for (const auto& [where, value] : moved) ASSERT_TRUE(f.store().put(f.cf(where.first), where.second, value));
  }
}

TEST_F(PersistedGenesisAccounts, ATransferReplayedAtRestartEndsTheGenesisDepth) {
  // The node stopped while block 1, a transfer out of the treasury, was being committed;
  // the restart replays that commit before the account check runs.
  blockchain::Block b1;
  b1.index = 1;
  b1.hash = "block-one";
  b1.previous_hash = "genesis";
  storage::PendingBlockCommit record{"commit", 1, blockchain::encode_block_record(b1).value(),
                                     {{"treasury", account::AccountData{900, std::nullopt}}}};
  ASSERT_TRUE(f.store().put(f.cf("pending_block_commits"), storage::pending_commit_key(1),
                            codec::compact_encode(record).value()));
  ASSERT_TRUE(storage::recover_pending_commits(f.db()));

  EXPECT_EQ(genesis_check_depth(f.db()), GenesisCheckDepth::Identity);
  EXPECT_TRUE(validate_persisted_genesis_accounts(f.db(), *embedded_genesis_manifest()));
}

}  // namespace
}  // namespace velta::genesis

namespace velta::genesis {
namespace {

TEST_F(PersistedGenesisAccounts, FreshValidationAnswersWithItsLines) {
  {
    test::CapturedLog log("info");
    EXPECT_TRUE(validate_fresh_genesis_accounts(f.db()));
    EXPECT_TRUE(log.contains("Validating genesis accounts after initialization..."));
    EXPECT_TRUE(log.contains("All fresh-genesis balance, vote, and stake account rows validated successfully."));
  }
  {
    test::CapturedLog log("info");
    auto missing = []() -> Result<GenesisManifest> { return Err(std::string("genesis.json: not found")); };
    EXPECT_FALSE(validate_fresh_genesis_accounts(f.db(), missing));
    EXPECT_TRUE(log.contains("Failed to load the verified genesis manifest: genesis.json: not found"));
  }
  {
    write("accounts", v, account::AccountData{1, std::nullopt});
    test::CapturedLog log("info");
    EXPECT_FALSE(validate_fresh_genesis_accounts(f.db()));
    EXPECT_TRUE(log.contains("Fresh genesis account validation failed: "));
  }
  {
    // Beyond genesis the same change is runtime state.
    set_meta_be8("latest_block_index", 2);
    test::CapturedLog log("info");
    EXPECT_TRUE(validate_fresh_genesis_accounts(f.db()));
    EXPECT_TRUE(log.contains("Existing ledger account state detected (accounts_committed_slot=0, latest_block_height=2); "
                             "genesis rows are runtime state and will not be reinterpreted or topped up."));
    EXPECT_FALSE(log.contains("All fresh-genesis"));
  }
}

}  // namespace
}  // namespace velta::genesis
