#include <gtest/gtest.h>

#include <string>

#include "storage/account_commit_gate.hpp"
#include "storage/db_writer.hpp"
#include "storage/keys.hpp"
#include "storage/pending_commits.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "transaction/canonical.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;
using testing::encode;
using testing::make_block;
using testing::open_main;
using testing::TempDir;
using transaction::TransactionType;

account::AccountData balance(std::uint64_t b) { return account::AccountData{b, std::nullopt}; }

class PendingCommitsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_main(dir_); }
  void TearDown() override {
    clear_database_quarantine_for_testing();
    clear_account_state_untrusted_for_testing();
    testing::close_main(db_);
  }

  Store& store() { return db_->db(); }
  std::optional<Bytes> get(std::string_view family, BytesRef key) { return *store().get(store().cf(family), key); }
  void put(std::string_view family, BytesRef key, BytesRef value) { ASSERT_TRUE(store().put(store().cf(family), key, value)); }

  void add_pending(std::string key, std::uint64_t index, Bytes block_bytes,
                   std::vector<std::pair<std::string, account::AccountData>> updates) {
    PendingBlockCommit record{"label", index, std::move(block_bytes), std::move(updates)};
    put(PENDING_BLOCK_COMMITS_CF, key, *codec::compact_encode(record));
  }
  void add_pending(std::uint64_t index, Bytes block_bytes, std::vector<std::pair<std::string, account::AccountData>> updates) {
    add_pending(pending_commit_key(index), index, std::move(block_bytes), std::move(updates));
  }
  std::optional<account::AccountData> account(const std::string& key) {
    auto v = get(ACCOUNTS_CF, key);
    if (!v) return std::nullopt;
    return *codec::compact_decode<account::AccountData>(*v);
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(PendingCommitsTest, NothingPendingIsACleanStart) {
  EXPECT_TRUE(recover_pending_commits(*db_));
  put(PENDING_BLOCK_COMMITS_CF, "commit_1", "corrupt");
  EXPECT_TRUE(recover_pending_commits(*db_));
  EXPECT_TRUE(get(PENDING_BLOCK_COMMITS_CF, "commit_1"));  // skipped, kept
  EXPECT_FALSE(is_database_quarantined());
}

TEST_F(PendingCommitsTest, ReplaysInKeyOrderAtomically) {
  Block b9 = make_block(9, "nine");
  transaction::Transaction tx;
  tx.from = "alice";
  tx.to = "bob";
  tx.signature = "SIG";
  b9.transactions.push_back(tx);
  put(BLOCKS_CF, be8(9), encode(b9));
  put(BLOCKS_CF, be8(10), encode(make_block(10, "ten")));
  add_pending(9, {}, {{"x", balance(9)}, {"y", balance(1)}, {"y", balance(2)}});
  add_pending(10, {}, {{"x", balance(10)}});

  ASSERT_TRUE(recover_pending_commits(*db_));
  // commit_10 sorts before commit_9, so block 9's value is the one left.
  EXPECT_EQ(account("x"), balance(9));
  EXPECT_EQ(account("y"), balance(2));  // the later pair wins
  EXPECT_FALSE(get(PENDING_BLOCK_COMMITS_CF, "commit_9"));
  EXPECT_FALSE(get(PENDING_BLOCK_COMMITS_CF, "commit_10"));
  const std::string id = transaction::transaction_id(tx);
  EXPECT_TRUE(get(CONFIRMED_TX_CF, id));
  EXPECT_EQ(get(TRANSACTION_INDEX_CF, "sig"), Bytes(id.begin(), id.end()));
  EXPECT_TRUE(get(INDEXES_CF, std::string(BLOCK_HASH_INDEX_PREFIX) + "nine"));
}

TEST_F(PendingCommitsTest, RecordWithoutAccountsOnlyRemovesItsEntry) {
  add_pending(3, encode(make_block(3, "three")), {});
  ASSERT_TRUE(recover_pending_commits(*db_));
  EXPECT_FALSE(get(PENDING_BLOCK_COMMITS_CF, "commit_3"));
  EXPECT_FALSE(get(BLOCKS_CF, be8(3)));
}

TEST_F(PendingCommitsTest, RecordedBlockBytesWinOverTheStoredBlock) {
  put(BLOCKS_CF, be8(7), encode(make_block(7, "other")));
  add_pending(7, encode(make_block(7, "mine")), {{"a", balance(1)}});
  ASSERT_TRUE(recover_pending_commits(*db_));
  EXPECT_EQ(get(BLOCKS_CF, be8(7)), encode(make_block(7, "mine")));
}

TEST_F(PendingCommitsTest, MismatchedIndexQuarantinesAndBlocksWrites) {
  struct Row {
    std::string key;
    std::uint64_t record_index;
    std::uint64_t block_index;
  };
  for (const Row& r : {Row{"commit_5", 5, 6}, Row{"commit_5", 4, 4}, Row{"commit_05", 5, 5}}) {
    clear_database_quarantine_for_testing();
    ASSERT_TRUE(store().del(store().cf(PENDING_BLOCK_COMMITS_CF), "commit_5"));
    ASSERT_TRUE(store().del(store().cf(PENDING_BLOCK_COMMITS_CF), "commit_05"));
    add_pending(r.key, r.record_index, encode(make_block(r.block_index, "b")), {{"acct", balance(5)}});

    auto st = recover_pending_commits(*db_);
    ASSERT_FALSE(st) << r.key;
    EXPECT_EQ(st.error(), "Database quarantined: Mismatched block index for pending commit " + r.key);
    EXPECT_TRUE(get(PENDING_BLOCK_COMMITS_CF, r.key));
    EXPECT_FALSE(account("acct"));
  }

  // The write actor refuses while quarantined.
  std::vector<DbWriterCommand> group;
  group.emplace_back(WriteBlock{make_block(1, "one")});
  auto errors = process_command_group(*db_, group);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(get(BLOCKS_CF, be8(1)));
}

TEST_F(PendingCommitsTest, FailedReplayHaltsRecoveryAndKeepsTheRest) {
  Block staking = make_block(2, "two");
  staking.transactions.emplace_back();
  staking.transactions.back().transaction_type = TransactionType::WithdrawStake;
  add_pending(1, encode(make_block(1, "one")), {{"a", balance(1)}});
  add_pending(2, encode(staking), {{"b", balance(2)}});
  add_pending(3, encode(make_block(3, "three")), {{"c", balance(3)}});

  auto st = recover_pending_commits(*db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(),
            "Database quarantined: Failed to replay commit for block 2: Validation error: refusing atomic commit for "
            "block 2: staking state is not represented in the canonical batch");
  EXPECT_EQ(account("a"), balance(1));
  EXPECT_FALSE(get(PENDING_BLOCK_COMMITS_CF, "commit_1"));
  EXPECT_TRUE(get(PENDING_BLOCK_COMMITS_CF, "commit_2"));
  EXPECT_FALSE(account("b"));
  EXPECT_TRUE(get(PENDING_BLOCK_COMMITS_CF, "commit_3"));
  EXPECT_FALSE(account("c"));
}

TEST_F(PendingCommitsTest, MissingOrCorruptBlockQuarantines) {
  add_pending(4, {}, {{"a", balance(1)}});
  auto st = recover_pending_commits(*db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Database quarantined: Missing block data for pending commit 4");

  clear_database_quarantine_for_testing();
  put(BLOCKS_CF, be8(4), "corrupt");
  st = recover_pending_commits(*db_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Database quarantined: Corrupt block data for pending commit 4");
}

TEST_F(PendingCommitsTest, UntrustedAccountStateRefusesReplay) {
  mark_account_state_untrusted("test");
  add_pending(1, encode(make_block(1, "one")), {{"a", balance(1)}});
  auto r = replay_pending_commit(make_block(1, "one"), *db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Validation error: canonical ledger commits are disabled until a verified snapshot restore completes");
  EXPECT_TRUE(get(PENDING_BLOCK_COMMITS_CF, "commit_1"));
}

}  // namespace
}  // namespace velta::storage
