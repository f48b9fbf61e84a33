#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "account/account_save.hpp"
#include "account/replacement_gate.hpp"
#include "runtime/timer.hpp"
#include "support.hpp"

namespace velta::account {
namespace {

using blockchain::BlockchainErrorKind;
using test::AccountStoreTest;
using test::ack_of;
using test::CapturedLog;
using test::FakeWriter;

class SaveAccountTest : public AccountStoreTest {
 protected:
  storage::ChainStatus save(const storage::DbWriterSender* writer, std::string key, std::uint64_t balance,
                            std::optional<Bytes> storage = std::nullopt) {
    return run(save_account_via(writer, std::move(key), balance, std::move(storage), 1, db_));
  }
  std::optional<u128> cached_balance(const std::string& key) {
    auto cache = ACCOUNT_BALANCE_CACHE().try_read();
    const u128* b = (*cache)->peek(key);
    return b ? std::optional<u128>(*b) : std::nullopt;
  }
  AccountData in_memory(const std::string& key) {
    AccountEntry e = ACCOUNTS().get(key);
    return e ? *e->try_read().value() : AccountData{};
  }
  bool untouched(const std::string& key) {
    auto file = APPENDVEC_CACHE().in_use(1);
    return !ACCOUNTS().contains(key) && !DIRTY_ACCOUNTS().contains(key) && !cached_balance(key) &&
           !(file && file->get(key));
  }
};

TEST_F(SaveAccountTest, SuccessfulSaveWritesEveryStore) {
  storage::testing::JoinedDbWriter writer(db_);
  CapturedLog log;
  auto saved = save(writer.sender(), "alice", 500);
  ASSERT_TRUE(saved) << saved.error().to_string();
  const auto stored_value = stored("alice");
  ASSERT_TRUE(stored_value);
  EXPECT_EQ(stored_value->size(), 17u);
  EXPECT_EQ(in_memory("alice"), (AccountData{500, std::nullopt}));
  EXPECT_TRUE(DIRTY_ACCOUNTS().contains("alice"));
  EXPECT_EQ(cached_balance("alice"), u128{500});
  EXPECT_TRUE(APPENDVEC_CACHE().in_use(1)->get("alice"));
  EXPECT_TRUE(log.contains("[SaveAccount for alice @ slot 1] ✅ Account save complete (AppendVec and RocksDB synced)"));
}

TEST_F(SaveAccountTest, FailuresBeforeTheMemoryWriteChangeNothing) {
  struct Case {
    std::string key;
    std::size_t storage_len;
    BlockchainErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"big", kMaxAccountStorage + 1, BlockchainErrorKind::Validation,
       "Account storage too large: 10485761 bytes exceeds 10485760 byte limit"},
      {"", 0, BlockchainErrorKind::Storage, "AppendVec write failed: Invalid key length"},
      // Passes the size check, then fits no account file; nothing rotates.
      {"max", kMaxAccountStorage, BlockchainErrorKind::Storage,
       "AppendVec write failed: Record exceeds account file capacity"},
  };
  for (const Case& c : cases) {
    auto result = save(nullptr, c.key, 1, Bytes(c.storage_len, 1));
    ASSERT_FALSE(result) << c.key;
    EXPECT_EQ(result.error().kind(), c.kind) << c.key;
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_TRUE(untouched(c.key)) << c.key;
  }
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator("data/validator_default/accounts/slot_1")) {
    files += e.path().filename().string().rfind("accounts_appendvec", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SaveAccountTest, WriterFailuresLeaveTheAccountInMemoryAndDirty) {
  std::vector<storage::WriteAck> never_answered;
  struct Case {
    FakeWriter::Answer answer;
    std::string text;
  };
  const Case cases[] = {
      {[](storage::DbWriterCommand& c, std::size_t) {
         if (auto* ack = ack_of(c)) ack->send_error("disk full");
       },
       "DB flush failed: disk full"},
      {[](storage::DbWriterCommand&, std::size_t) {}, "DB flush notification failed"},
      {[&](storage::DbWriterCommand& c, std::size_t) {
         if (auto* ack = ack_of(c)) never_answered.push_back(std::move(*ack));
       },
       "DB flush timeout"},
  };
  for (const Case& c : cases) {
    FakeWriter writer(c.answer);
    auto result = save(writer.sender(), "bob", 77);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), BlockchainErrorKind::Database);
    EXPECT_EQ(result.error().text(), c.text);
  }
  auto result = save(nullptr, "carol", 9);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "DB_WRITER not initialized");
  EXPECT_EQ(in_memory("carol").balance, 9u);
  EXPECT_TRUE(DIRTY_ACCOUNTS().contains("carol"));
  EXPECT_EQ(cached_balance("carol"), u128{9});
  EXPECT_EQ(run(load_account_data("carol", db_))->try_read().value()->balance, 9u);
  never_answered.clear();
}

TEST_F(SaveAccountTest, SaveRewritesTheEntryThatHoldersShare) {
  AccountEntry held = run(load_account_data("dave", db_));
  EXPECT_FALSE(save(nullptr, "dave", 12));
  EXPECT_EQ(held->try_read().value()->balance, 12u);
  EXPECT_EQ(ACCOUNTS().get("dave"), held);
}

TEST_F(SaveAccountTest, CommitRunsAtOnceWhenStarted) {
  CapturedLog log;
  DIRTY_ACCOUNTS().mark("erin");
  ACCOUNTS().insert("erin", make_account_entry());
  auto bounded = runtime::with_timeout(commit_accounts(db_), std::chrono::milliseconds(300));
  EXPECT_FALSE(run(std::move(bounded)));
  EXPECT_TRUE(log.contains("💾 Background account state flushing task started. Interval: 30s"));
  // No writer runs in this process: the first commit, made at once, reports so.
  EXPECT_EQ(log.count("💾 Error committing accounts to DB: Database error: DB_WRITER not initialized"), 1u);
}

// ---- The replacement gate ---------------------------------------------------------------

TEST(ReplacementGate, PermitWaitsForTheReplacementAndIsRefusedWhileARestoreIsIncomplete) {
  boost::asio::io_context ctx(1);
  CapturedLog log;
  std::vector<std::string> events;
  auto replacement = [&]() -> runtime::Task<void> {
    AccountReplacementGuard guard = co_await acquire_account_replacement_gate("test restore");
    events.push_back("replacing");
    EXPECT_TRUE(account_replacement_in_progress());
    co_await runtime::sleep(std::chrono::milliseconds(20));
    events.push_back("released");
  };
  auto writer = [&](bool restore_incomplete) -> runtime::Task<void> {
    SNAPSHOT_RESTORE_IN_PROGRESS.store(restore_incomplete);
    auto permit = co_await account_replacement_read_permit();
    events.push_back(permit ? "permit" : "refused");
  };
  boost::asio::co_spawn(ctx, replacement(), boost::asio::detached);
  boost::asio::co_spawn(ctx, writer(false), boost::asio::detached);
  ctx.run();
  EXPECT_EQ(events, (std::vector<std::string>{"replacing", "released", "permit"}));
  EXPECT_FALSE(account_replacement_in_progress());
  EXPECT_TRUE(log.contains("[ACCOUNT-STATE] Account replacement gate enabled: test restore"));
  EXPECT_TRUE(log.contains("[ACCOUNT-STATE] Account replacement gate released: test restore"));

  events.clear();
  ctx.restart();
  boost::asio::co_spawn(ctx, writer(true), boost::asio::detached);
  ctx.run();
  SNAPSHOT_RESTORE_IN_PROGRESS.store(false);
  EXPECT_EQ(events, std::vector<std::string>{"refused"});
  EXPECT_TRUE(ACCOUNT_REPLACEMENT_GATE().try_lock());  // the refused permit was given back
  ACCOUNT_REPLACEMENT_GATE().unlock();
}

TEST(ReplacementGate, BlockingCommitPermitIsTheSameGate) {
  auto hold = storage::acquire_account_commit_gate();
  ASSERT_TRUE(hold);
  EXPECT_FALSE(ACCOUNT_REPLACEMENT_GATE().try_lock());
  hold.reset();
  EXPECT_TRUE(ACCOUNT_REPLACEMENT_GATE().try_lock());
  ACCOUNT_REPLACEMENT_GATE().unlock();
}

}  // namespace
}  // namespace velta::account
