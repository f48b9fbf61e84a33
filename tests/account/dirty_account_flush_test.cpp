#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "account/dirty_account_flush.hpp"
#include "account/replacement_gate.hpp"
#include "support.hpp"

namespace velta::account {
namespace {

using blockchain::BlockchainErrorKind;
using test::AccountStoreTest;
using test::ack_of;
using test::balance_of;
using test::CapturedLog;
using test::FakeWriter;

class FlushTest : public AccountStoreTest {
 protected:
  static std::string key(std::size_t i) { return "acct" + std::to_string(i); }
  void make_dirty(std::size_t n, std::size_t from = 0) {
    for (std::size_t i = from; i < from + n; ++i) {
      ACCOUNTS().insert(key(i), make_account_entry(balance_of(i + 1)));
      DIRTY_ACCOUNTS().mark(key(i));
    }
  }
  storage::ChainStatus flush(const storage::DbWriterSender* writer) { return run(flush_dirty_accounts_via(writer, db_)); }
  static FakeWriter::Answer answer_all(std::function<void(storage::WriteAck&, std::size_t)> f) {
    return [f](storage::DbWriterCommand& c, std::size_t i) {
      if (auto* ack = ack_of(c)) f(*ack, i);
    };
  }
};

TEST_F(FlushTest, WritesInChunksOfAThousandAndClearsTheMarks) {
  make_dirty(2'500);
  storage::testing::JoinedDbWriter writer(db_);
  CapturedLog log;
  ASSERT_TRUE(flush(writer.sender()));
  EXPECT_TRUE(log.contains("[AccountFlush] Processing 2500 dirty accounts in chunks of 1000"));
  EXPECT_EQ(log.count("[AccountFlush] Durable write of 1000 accounts confirmed."), 2u);
  EXPECT_EQ(log.count("[AccountFlush] Durable write of 500 accounts confirmed."), 1u);
  EXPECT_EQ(DIRTY_ACCOUNTS().len(), 0u);
  for (std::size_t i : {0, 1'234, 2'499}) {
    EXPECT_EQ(*codec::compact_decode<AccountData>(*stored(key(i))), balance_of(i + 1)) << i;
  }
}

TEST_F(FlushTest, WriterErrorOnTheSecondChunkKeepsItsMarksAndTheRest) {
  make_dirty(2'500);
  FakeWriter writer(answer_all([](storage::WriteAck& ack, std::size_t i) {
    if (i == 1) {
      ack.send_error("disk full");
    } else {
      ack.send_ok();
    }
  }));
  auto result = flush(writer.sender());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), BlockchainErrorKind::Database);
  EXPECT_EQ(result.error().text(), "Batch write failed: disk full");
  EXPECT_EQ(DIRTY_ACCOUNTS().len(), 1'500u);
}

TEST_F(FlushTest, WriterFailuresAreReported) {
  make_dirty(3);
  FakeWriter dropping([](storage::DbWriterCommand&, std::size_t) {});
  auto dropped = flush(dropping.sender());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "DB_WRITER ack channel dropped");
  auto none = flush(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "DB_WRITER not initialized");
  EXPECT_EQ(DIRTY_ACCOUNTS().len(), 3u);
}

TEST_F(FlushTest, MissingAccountsKeepTheirMarkUnlessTheChunkHadNothingToWrite) {
  DIRTY_ACCOUNTS().mark("gone");
  storage::testing::JoinedDbWriter writer(db_);
  ASSERT_TRUE(flush(writer.sender()));
  EXPECT_FALSE(DIRTY_ACCOUNTS().contains("gone"));

  make_dirty(2);
  DIRTY_ACCOUNTS().mark("gone");
  CapturedLog log;
  ASSERT_TRUE(flush(writer.sender()));
  EXPECT_TRUE(log.contains("[AccountFlush] Dirty account gone not found in ACCOUNT_STORE during flush."));
  EXPECT_TRUE(DIRTY_ACCOUNTS().contains("gone"));
  EXPECT_EQ(DIRTY_ACCOUNTS().len(), 1u);
}

TEST_F(FlushTest, AccountChangedAfterItsRecordWasEncodedKeepsItsMark) {
  make_dirty(2);
  FakeWriter writer(answer_all([](storage::WriteAck& ack, std::size_t) {
    DIRTY_ACCOUNTS().mark(key(0));  // a writer changes acct0 while the batch is in flight
    ack.send_ok();
  }));
  ASSERT_TRUE(flush(writer.sender()));
  EXPECT_TRUE(DIRTY_ACCOUNTS().contains(key(0)));
  EXPECT_FALSE(DIRTY_ACCOUNTS().contains(key(1)));
}

TEST_F(FlushTest, ReplacementStartingMidFlushStopsItWithTheRemainingMarksKept) {
  make_dirty(2'500);
  boost::asio::io_context ctx(1);
  CapturedLog log;
  bool replaced = false;
  auto replacement = [&]() -> runtime::Task<void> {
    AccountReplacementGuard guard = co_await acquire_account_replacement_gate("restore");
    replaced = true;
  };
  FakeWriter writer(answer_all([&](storage::WriteAck& ack, std::size_t i) {
    // The restore asks for the gate while the first chunk's batch is in flight.
    if (i == 0) boost::asio::co_spawn(ctx, replacement(), boost::asio::detached);
    ack.send_ok();
  }));
  auto result = runtime::run_to_completion(ctx, flush_dirty_accounts_via(writer.sender(), db_));
  EXPECT_TRUE(result);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(log.count("[AccountFlush] Durable write of"), 1u);
  EXPECT_TRUE(log.contains("[AccountFlush] Stopping dirty-account flush because account replacement started"));
  EXPECT_EQ(DIRTY_ACCOUNTS().len(), 1'500u);
}

TEST_F(FlushTest, NothingIsWrittenWhileAReplacementRuns) {
  make_dirty(2);
  boost::asio::io_context ctx(1);
  CapturedLog log;
  auto during = [&]() -> runtime::Task<storage::ChainStatus> {
    AccountReplacementGuard guard = co_await acquire_account_replacement_gate("restore");
    co_return co_await flush_dirty_accounts_via(nullptr, db_);
  };
  EXPECT_TRUE(runtime::run_to_completion(ctx, during()));
  EXPECT_TRUE(log.contains("[AccountFlush] Skipping dirty-account flush while account replacement is in progress"));
  EXPECT_EQ(DIRTY_ACCOUNTS().len(), 2u);
}

TEST_F(FlushTest, LoadEvictionWriteAndFlushKeepTheWrite) {
  put_account("kept", balance_of(1));
  AccountEntry entry = run(load_account_data("kept", db_));
  run([&]() -> runtime::Task<void> {
    auto value = co_await entry->write();
    value->balance = 99;
  }());
  DIRTY_ACCOUNTS().mark("kept");
  entry.reset();
  for (std::size_t i = 0; i < 55'001; ++i) {
    ACCOUNTS().insert(key(i), make_account_entry());
    touch_account_lru(key(i));
  }
  evict_account_lru();
  ASSERT_EQ(ACCOUNTS().len(), 50'000u);
  ASSERT_TRUE(ACCOUNTS().contains("kept"));  // oldest in the order, but dirty

  storage::testing::JoinedDbWriter writer(db_);
  ASSERT_TRUE(flush(writer.sender()));
  EXPECT_EQ(codec::compact_decode<AccountData>(*stored("kept"))->balance, 99u);
  EXPECT_EQ(run(load_account_data("kept", db_))->try_read().value()->balance, 99u);
}

}  // namespace
}  // namespace velta::account
