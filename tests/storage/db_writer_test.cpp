#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "crypto/key_test_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "storage/db_writer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"

namespace velta::storage {
namespace {

using testing::encode;
using testing::make_block;
using testing::open_main;
using testing::TempDir;

transaction::Transaction make_tx(std::string from) {
  transaction::Transaction tx;
  tx.from = std::move(from);
  return tx;
}

std::string tx_key(const std::string& from) { return transaction::transaction_id(make_tx(from)); }

bool answered(const AckReceiver& r) { return r.wait_for(std::chrono::milliseconds(0)).has_value(); }

TEST(DbWriterGroupLimit, FromEnvironment) {
  struct Row {
    std::optional<std::string> value;
    std::size_t limit;
  };
  const Row rows[] = {{std::nullopt, 512}, {"10", 64},  {"64", 64},  {"65", 65},  {"100000", 4096}, {" +300 ", 300},
                      {"-5", 512},         {"+", 512},  {"", 512},   {"abc", 512}, {"99999999999999999999999", 512}};
  for (const auto& r : rows) {
    velta::test_support::ScopedEnv env("VELTA_DB_WRITER_COALESCE_COMMANDS", r.value);
    EXPECT_EQ(db_writer_group_limit_from_env(), r.limit) << r.value.value_or("<unset>");
  }
}

TEST(DbWriterQueue, FullQueueRefusesNonWaitingPushAndClosesWithTheReceiver) {
  auto [tx, rx] = db_writer_channel(2);
  ASSERT_TRUE(tx.try_send(RemoveUnconfirmedTx{"a"}));
  ASSERT_TRUE(tx.try_send(RemoveUnconfirmedTx{"b"}));
  auto full = tx.try_send(RemoveUnconfirmedTx{"c"});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, SendFailure::Full);
  EXPECT_EQ(std::get<RemoveUnconfirmedTx>(full.error().command).tx_id, "c");  // handed back

  EXPECT_EQ(std::get<RemoveUnconfirmedTx>(*rx.try_recv()).tx_id, "a");
  ASSERT_TRUE(tx.send(RemoveUnconfirmedTx{"c"}));  // room again

  { auto gone = std::move(rx); }
  auto closed = tx.send(RemoveUnconfirmedTx{"d"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().reason, SendFailure::Closed);
  EXPECT_EQ(tx.try_send(RemoveUnconfirmedTx{"e"}).error().reason, SendFailure::Closed);
}

TEST(DbWriterQueue, PermitsHoldSlotsAndGiveThemBackUnlessSpent) {
  auto [tx, rx] = db_writer_channel(2);
  auto first = tx.try_reserve();
  ASSERT_TRUE(first);
  ASSERT_TRUE(tx.try_send(RemoveUnconfirmedTx{"a"}));
  EXPECT_EQ(tx.reserved_permits(), 1u);
  // One slot queued, one held: the queue is full for every other sender.
  EXPECT_EQ(tx.try_reserve().error(), SendFailure::Full);
  EXPECT_EQ(tx.try_send(RemoveUnconfirmedTx{"b"}).error().reason, SendFailure::Full);

  // A dropped permit gives its slot back; a spent one never waits, even with room taken.
  { auto dropped = std::move(*first); }
  EXPECT_EQ(tx.reserved_permits(), 0u);
  auto second = tx.try_reserve();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->send(RemoveUnconfirmedTx{"held"}));
  EXPECT_FALSE(second->valid());
  EXPECT_EQ(tx.reserved_permits(), 0u);
  EXPECT_EQ(std::get<RemoveUnconfirmedTx>(*rx.try_recv()).tx_id, "a");
  EXPECT_EQ(std::get<RemoveUnconfirmedTx>(*rx.try_recv()).tx_id, "held");

  // A held permit keeps the queue open after the last sender is gone.
  auto kept = tx.try_reserve();
  ASSERT_TRUE(kept);
  tx = DbWriterSender();
  ASSERT_TRUE(kept->send(RemoveUnconfirmedTx{"last"}));
  EXPECT_EQ(std::get<RemoveUnconfirmedTx>(*rx.recv()).tx_id, "last");
  EXPECT_FALSE(rx.recv().has_value());

  auto [tx2, rx2] = db_writer_channel(2);
  auto orphan = tx2.try_reserve();
  ASSERT_TRUE(orphan);
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx2.try_reserve().error(), SendFailure::Closed);
  EXPECT_EQ(orphan->send(RemoveUnconfirmedTx{"x"}).error().reason, SendFailure::Closed);
  EXPECT_EQ(tx2.reserved_permits(), 0u);
}

TEST(DbWriterQueue, DroppedAckReadsChannelClosed) {
  auto [ack, receiver] = make_write_ack();
  { WriteAck dropped = std::move(ack); }
  const AckOutcome outcome = receiver.wait();
  EXPECT_EQ(outcome.status, AckStatus::Closed);
  EXPECT_EQ(outcome.error, "channel closed");
}

class DbWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_main(dir_); }
  void TearDown() override { testing::close_main(db_); }
  Store& store() { return db_->db(); }
  std::optional<Bytes> get(std::string_view family, BytesRef key) { return *store().get(store().cf(family), key); }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST(DbWriterPartialStore, FailingCommandIsRolledBackAlone) {
  TempDir dir;
  auto opened = Store::open(dir.sub("db"), std::array<std::string_view, 4>{"default", "unconfirmed_transactions",
                                                                             "validator_status", "meta_cf"});
  ASSERT_TRUE(opened);
  Store& db = **opened;
  auto [a1, r1] = make_write_ack();
  auto [a2, r2] = make_write_ack();
  auto [a3, r3] = make_write_ack();
  std::vector<DbWriterCommand> group;
  group.emplace_back(StoreUnconfirmedTxAck{make_tx("one"), std::move(a1)});
  group.emplace_back(UpdateValidatorStatus{5, "val", Bytes{1}});  // status put, then `stakes` is missing
  group.emplace_back(StoreUnconfirmedTxBatchAck{{make_tx("three")}, std::move(a2)});
  group.emplace_back(WriteBlock{make_block(1, "b")});  // `blocks` is missing
  group.emplace_back(StoreUnconfirmedTxAck{make_tx("two"), std::move(a3)});

  auto errors = process_command_group(db, group);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].to_string(), "Column family not found: STAKE_CF column family missing");
  EXPECT_EQ(errors[1].to_string(), "Column family not found: BLOCKS_CF column family missing");
  EXPECT_TRUE(r1.wait().ok());
  EXPECT_TRUE(r2.wait().ok());
  EXPECT_TRUE(r3.wait().ok());
  EXPECT_TRUE(db.get(db.cf(UNCONFIRMED_TX_CF), tx_key("three"))->has_value());
  EXPECT_TRUE(db.get(db.cf(UNCONFIRMED_TX_CF), tx_key("one"))->has_value());
  EXPECT_TRUE(db.get(db.cf(UNCONFIRMED_TX_CF), tx_key("two"))->has_value());
  EXPECT_FALSE(db.get(db.cf(VALIDATOR_STATUS_CF), "val")->has_value());  // rolled back with its command
}

TEST(DbWriterPartialStore, FiftyFailingGroupsInARowPause) {
  TempDir dir;
  auto opened = Store::open(dir.sub("db"), std::array<std::string_view, 1>{"default"});
  ASSERT_TRUE(opened);
  auto [tx, rx] = db_writer_channel();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(tx.try_send(WriteBlock{make_block(1, "b")}));
  tx = DbWriterSender();  // the queue closes once drained
  int pauses = 0;
  DbWriterOptions options;
  options.group_limit = 1;
  options.pause = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(1000));
    ++pauses;
  };
  db_writer_task(std::move(rx), *opened, options);
  EXPECT_EQ(pauses, 2);
}

TEST_F(DbWriterTest, PointersNeverMoveBackwards) {
  std::vector<DbWriterCommand> first;
  first.emplace_back(WriteBlock{make_block(5, "five")});
  first.emplace_back(WriteBlock{make_block(3, "three")});
  first.emplace_back(StoreFinalizedHash{10, "f10"});
  first.emplace_back(StoreFinalizedHash{7, "f7"});
  EXPECT_TRUE(process_command_group(*db_, first).empty());
  std::vector<DbWriterCommand> second;
  second.emplace_back(WriteBlock{make_block(4, "four")});
  second.emplace_back(StoreFinalizedHash{9, "f9"});
  EXPECT_TRUE(process_command_group(*db_, second).empty());

  EXPECT_EQ(get(BLOCKS_CF, be8(3)), encode(make_block(3, "three")));  // the block itself is stored
  EXPECT_EQ(get(BLOCKS_CF, be8(4)), encode(make_block(4, "four")));
  EXPECT_EQ(get(BLOCKS_CF, LATEST_BLOCK_KEY), encode(make_block(5, "five")));
  const auto five = be8(5);
  EXPECT_EQ(get(META_CF, META_LATEST_BLOCK_INDEX), Bytes(five.begin(), five.end()));
  EXPECT_EQ(get(META_CF, META_LATEST_BLOCK_HASH), Bytes({'f', 'i', 'v', 'e'}));
  EXPECT_EQ(get(FINALIZED_HASHES_CF, be8(7)), Bytes({'f', '7'}));
  const auto ten = be8(10);
  EXPECT_EQ(get(META_CF, META_LAST_FINALIZED_SLOT), Bytes(ten.begin(), ten.end()));

  std::vector<DbWriterCommand> forward;
  forward.emplace_back(WriteBlock{make_block(6, "six")});
  forward.emplace_back(StoreFinalizedHash{10, "again"});
  EXPECT_TRUE(process_command_group(*db_, forward).empty());
  EXPECT_EQ(get(BLOCKS_CF, LATEST_BLOCK_KEY), encode(make_block(6, "six")));
  EXPECT_EQ(get(FINALIZED_HASHES_CF, be8(10)), Bytes({'a', 'g', 'a', 'i', 'n'}));
}

TEST_F(DbWriterTest, ValidatorStatusAndStakeOverride) {
  std::vector<DbWriterCommand> group;
  group.emplace_back(UpdateValidatorStatus{7, "v1", Bytes{9}});
  group.emplace_back(UpdateValidatorStatus{0, "v2", Bytes{8}});
  ASSERT_TRUE(store().put(store().cf(STAKE_CF), "val_total:v2", "old"));
  EXPECT_TRUE(process_command_group(*db_, group).empty());
  const auto seven = le8(7);
  EXPECT_EQ(get(STAKE_CF, "val_total:v1"), Bytes(seven.begin(), seven.end()));
  EXPECT_FALSE(get(STAKE_CF, "val_total:v2"));
  EXPECT_EQ(get(VALIDATOR_STATUS_CF, "v2"), Bytes{8});
}

TEST_F(DbWriterTest, FlushAcksFollowEverythingBeforeThem) {
  SpawnedDbWriter writer = spawn_db_writer(db_);
  auto [a1, r1] = make_write_ack();
  auto [e1, re1] = make_write_ack();
  auto [f1, rf1] = make_write_ack();
  auto [a2, r2] = make_write_ack();
  auto [b2, rb2] = make_write_ack();
  auto [f2, rf2] = make_write_ack();
  WriteBatch batch;
  batch.put(store().cf(PEERS_CF), "peer", "record");
  ASSERT_TRUE(writer.sender.send(StoreUnconfirmedTxAck{make_tx("one"), std::move(a1)}));
  ASSERT_TRUE(writer.sender.send(StoreUnconfirmedTxBatchAck{{}, std::move(e1)}));
  ASSERT_TRUE(writer.sender.send(Flush{std::move(f1)}));
  ASSERT_TRUE(writer.sender.send(StoreUnconfirmedTxAck{make_tx("two"), std::move(a2)}));
  ASSERT_TRUE(writer.sender.send(ApplyBatchAck{std::move(batch), std::move(b2)}));
  ASSERT_TRUE(writer.sender.send(Flush{std::move(f2)}));

  ASSERT_TRUE(rf1.wait().ok());
  EXPECT_TRUE(answered(r1));
  EXPECT_TRUE(answered(re1));
  EXPECT_TRUE(get(UNCONFIRMED_TX_CF, tx_key("one")));
  ASSERT_TRUE(rf2.wait().ok());
  EXPECT_TRUE(answered(r2));
  EXPECT_TRUE(answered(rb2));
  EXPECT_TRUE(r2.wait().ok());
  EXPECT_TRUE(rb2.wait().ok());
  EXPECT_TRUE(get(PEERS_CF, "peer"));
  EXPECT_TRUE(get(UNCONFIRMED_TX_CF, tx_key("two")));

  writer.sender = DbWriterSender();
  writer.task.join();
}

TEST_F(DbWriterTest, QueueDrainsWhenTheLastSenderGoes) {
  SpawnedDbWriter writer = spawn_db_writer(db_);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(writer.sender.send(StoreUnconfirmedTx{make_tx("tx" + std::to_string(i))}));
  writer.sender = DbWriterSender();
  writer.task.join();
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(get(UNCONFIRMED_TX_CF, tx_key("tx" + std::to_string(i)))) << i;
}

// ---- Latest-block pointers ----

Bytes be8_bytes(std::uint64_t n) {
  const auto b = be8(n);
  return Bytes(b.begin(), b.end());
}

TEST_F(DbWriterTest, WriteBlockBelowTheTipKeepsThePointersAndSaysSo) {
  auto [a5, r5] = make_write_ack();
  auto [a3, r3] = make_write_ack();
  auto [a6, r6] = make_write_ack();
  std::vector<DbWriterCommand> group;
  group.emplace_back(WriteBlock{make_block(5, "five"), std::move(a5)});
  group.emplace_back(WriteBlock{make_block(3, "three"), std::move(a3)});
  EXPECT_TRUE(process_command_group(*db_, group).empty());
  std::vector<DbWriterCommand> next;
  next.emplace_back(WriteBlock{make_block(6, "six"), std::move(a6)});
  EXPECT_TRUE(process_command_group(*db_, next).empty());

  EXPECT_EQ(r5.wait().status, AckStatus::Ok);
  const AckOutcome below = r3.wait();
  EXPECT_EQ(below.status, AckStatus::PointersKept);
  EXPECT_EQ(below.error, "block 3 is below the stored tip 5; latest-block pointers kept");
  EXPECT_TRUE(below.written());
  EXPECT_FALSE(below.ok());
  EXPECT_EQ(r6.wait().status, AckStatus::Ok);
  EXPECT_EQ(get(BLOCKS_CF, be8(3)), encode(make_block(3, "three")));
  EXPECT_EQ(get(META_CF, META_LATEST_BLOCK_INDEX), be8_bytes(6));
}

TEST_F(DbWriterTest, BatchesCarryingLatestBlockKeysFollowTheSameRule) {
  std::vector<DbWriterCommand> tip;
  tip.emplace_back(WriteBlock{make_block(5, "five")});
  ASSERT_TRUE(process_command_group(*db_, tip).empty());

  struct Case {
    const char* name;
    std::optional<std::uint64_t> index;  // the batch's latest_block_index; nothing: a 4-byte value
    bool ack;
    std::optional<std::string> kept;  // the PointersKept text; nothing: the pointers move
  };
  const Case cases[] = {
      {"below, acknowledged", 3, true, "batch block 3 is below the stored tip 5; latest-block pointers kept"},
      {"below, plain", 2, false, "batch block 2 is below the stored tip 5; latest-block pointers kept"},
      {"no readable index", std::nullopt, true,
       "batch writes latest-block keys without an 8-byte latest_block_index; latest-block pointers kept"},
      {"at the tip", 5, true, std::nullopt},
      {"above the tip", 7, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = *read_be8(*get(META_CF, META_LATEST_BLOCK_INDEX));
    const std::uint64_t n = c.index.value_or(4);
    const std::string hash = "hash" + std::to_string(n);
    WriteBatch batch;
    batch.put(store().cf(BLOCKS_CF), be8(n), encode(make_block(n, hash)));
    batch.put(store().cf(BLOCKS_CF), LATEST_BLOCK_KEY, encode(make_block(n, hash)));
    batch.put(store().cf(META_CF), META_LATEST_BLOCK_INDEX, c.index ? be8_bytes(n) : Bytes{0, 0, 0, 4});
    batch.put(store().cf(META_CF), META_LATEST_BLOCK_HASH, hash);
    batch.put(store().cf(PEERS_CF), "peer", hash);
    auto [ack, reply] = make_write_ack();
    std::vector<DbWriterCommand> group;
    if (c.ack) {
      group.emplace_back(ApplyBatchAck{std::move(batch), std::move(ack)});
    } else {
      group.emplace_back(ApplyBatch{std::move(batch)});
    }
    EXPECT_TRUE(process_command_group(*db_, group).empty());

    EXPECT_EQ(get(BLOCKS_CF, be8(n)), encode(make_block(n, hash)));  // the rest of the batch is written
    EXPECT_EQ(get(PEERS_CF, "peer"), Bytes(hash.begin(), hash.end()));
    if (c.kept) {
      EXPECT_EQ(get(META_CF, META_LATEST_BLOCK_INDEX), be8_bytes(before));
      EXPECT_NE(get(BLOCKS_CF, LATEST_BLOCK_KEY), encode(make_block(n, hash)));
      EXPECT_NE(get(META_CF, META_LATEST_BLOCK_HASH), Bytes(hash.begin(), hash.end()));
    } else {
      EXPECT_EQ(get(META_CF, META_LATEST_BLOCK_INDEX), be8_bytes(n));
      EXPECT_EQ(get(BLOCKS_CF, LATEST_BLOCK_KEY), encode(make_block(n, hash)));
    }
    if (c.ack) {
      const AckOutcome outcome = reply.wait();
      EXPECT_EQ(outcome.status, c.kept ? AckStatus::PointersKept : AckStatus::Ok);
      EXPECT_EQ(outcome.error, c.kept.value_or(""));
    }
  }
}

TEST_F(DbWriterTest, RollbackTipIsTheWriteThatMovesTheTipBack) {
  std::vector<DbWriterCommand> forward;
  for (std::uint64_t i = 3; i <= 5; ++i) forward.emplace_back(WriteBlock{make_block(i, "b" + std::to_string(i))});
  ASSERT_TRUE(process_command_group(*db_, forward).empty());

  WriteBatch undo;
  undo.del(store().cf(BLOCKS_CF), be8(5));
  undo.put(store().cf(PEERS_CF), "undone", "5");
  auto [ack, reply] = make_write_ack();
  auto [later_ack, later_reply] = make_write_ack();
  std::vector<DbWriterCommand> group;
  group.emplace_back(RollbackTip{make_block(3, "b3"), std::move(undo), std::move(ack)});
  group.emplace_back(WriteBlock{make_block(4, "again4"), std::move(later_ack)});  // above the new tip
  EXPECT_TRUE(process_command_group(*db_, group).empty());

  EXPECT_EQ(reply.wait().status, AckStatus::Ok);
  EXPECT_EQ(later_reply.wait().status, AckStatus::Ok);
  EXPECT_FALSE(get(BLOCKS_CF, be8(5)));
  EXPECT_TRUE(get(PEERS_CF, "undone"));
  EXPECT_EQ(get(BLOCKS_CF, LATEST_BLOCK_KEY), encode(make_block(4, "again4")));
  EXPECT_EQ(get(META_CF, META_LATEST_BLOCK_INDEX), be8_bytes(4));
  EXPECT_EQ(get(META_CF, META_LATEST_BLOCK_HASH), Bytes({'a', 'g', 'a', 'i', 'n', '4'}));

  // Alone, a rollback leaves the tip exactly on its block.
  auto [back_ack, back_reply] = make_write_ack();
  std::vector<DbWriterCommand> back;
  back.emplace_back(RollbackTip{make_block(3, "b3"), WriteBatch(), std::move(back_ack)});
  EXPECT_TRUE(process_command_group(*db_, back).empty());
  EXPECT_TRUE(back_reply.wait().ok());
  EXPECT_EQ(get(META_CF, META_LATEST_BLOCK_INDEX), be8_bytes(3));
  EXPECT_EQ(get(BLOCKS_CF, LATEST_BLOCK_KEY), encode(make_block(3, "b3")));
}

// ---- Commands and paths of their own ----

TEST_F(DbWriterTest, RemoveCommandsDeleteTheirIds) {
  std::vector<DbWriterCommand> store_group;
  for (const char* from : {"a", "b", "c", "d"}) store_group.emplace_back(StoreUnconfirmedTx{make_tx(from)});
  ASSERT_TRUE(process_command_group(*db_, store_group).empty());
  std::vector<DbWriterCommand> group;
  group.emplace_back(RemoveUnconfirmedTx{tx_key("a")});
  group.emplace_back(RemoveUnconfirmedTxBatch{{tx_key("b"), tx_key("c"), "never-stored"}});
  EXPECT_TRUE(process_command_group(*db_, group).empty());
  EXPECT_FALSE(get(UNCONFIRMED_TX_CF, tx_key("a")));
  EXPECT_FALSE(get(UNCONFIRMED_TX_CF, tx_key("b")));
  EXPECT_FALSE(get(UNCONFIRMED_TX_CF, tx_key("c")));
  EXPECT_TRUE(get(UNCONFIRMED_TX_CF, tx_key("d")));
}

TEST(DbWriterPartialStore, CommandsWhoseFamilyIsMissingSkipWithTheirLogLine) {
  struct Case {
    std::vector<std::string_view> families;
    std::function<DbWriterCommand()> command;
    std::string log;
  };
  const std::vector<Case> cases = {
      {{"default"}, [] { return DbWriterCommand(RemoveUnconfirmedTx{"id"}); },
       "❌ DB_WRITER: UNCONFIRMED_TX_CF column family not found (RemoveUnconfirmedTx)"},
      {{"default"}, [] { return DbWriterCommand(RemoveUnconfirmedTxBatch{{"id1", "id2"}}); },
       "❌ DB_WRITER: UNCONFIRMED_TX_CF column family not found (RemoveUnconfirmedTxBatch)"},
      {{"default", "meta_cf"}, [] { return DbWriterCommand(StoreFinalizedHash{5, "h"}); },
       "❌ DB_WRITER: finalization column family missing while storing finalized hash"},
      {{"default", "finalized_hashes"}, [] { return DbWriterCommand(StoreFinalizedHash{5, "h"}); },
       "❌ DB_WRITER: finalization column family missing while storing finalized hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    TempDir dir;
    auto opened = Store::open(dir.sub("db"), c.families);
    ASSERT_TRUE(opened);
    Store& db = **opened;
    keytest::CapturedLog logs;
    std::vector<DbWriterCommand> group;
    group.push_back(c.command());
    group.emplace_back(StoreUnconfirmedTx{make_tx("after")});  // fails: the family is missing
    group.emplace_back(UpdateValidatorStatus{0, "v", Bytes{1}});
    auto errors = process_command_group(db, group);
    ASSERT_EQ(errors.size(), 2u);  // the skipped command is not among them
    EXPECT_EQ(errors[0].to_string(), "Column family not found: UNCONFIRMED_TX_CF column family missing");
    EXPECT_EQ(logs.count(c.log), 1u);
    for (std::string_view name : c.families) {
      if (ColumnFamily cf = db.cf(name)) {
        EXPECT_FALSE(*db.has_entries(cf)) << name;  // nothing written
      }
    }
  }
}

TEST_F(DbWriterTest, PlainApplyBatchLandsAfterTheCommandsQueuedBeforeIt) {
  WriteBatch batch;
  batch.del(store().cf(UNCONFIRMED_TX_CF), tx_key("queued"));  // deletes what the group put before it
  batch.put(store().cf(PEERS_CF), "peer", "record");
  std::vector<DbWriterCommand> group;
  group.emplace_back(StoreUnconfirmedTx{make_tx("queued")});
  group.emplace_back(ApplyBatch{std::move(batch)});
  group.emplace_back(StoreUnconfirmedTx{make_tx("behind")});
  EXPECT_TRUE(process_command_group(*db_, group).empty());
  EXPECT_FALSE(get(UNCONFIRMED_TX_CF, tx_key("queued")));
  EXPECT_TRUE(get(PEERS_CF, "peer"));
  EXPECT_TRUE(get(UNCONFIRMED_TX_CF, tx_key("behind")));
}

TEST_F(DbWriterTest, AnEncoderFailureIsAnsweredWithItsText) {
  DbWriterEncoders failing;
  failing.transaction = [](const transaction::Transaction&) -> Result<Bytes, std::string> {
    return Err(std::string("encoder refused"));
  };
  failing.block = [](const blockchain::Block&) -> Result<Bytes, std::string> {
    return Err(std::string("block encoder refused"));
  };
  auto [tx_ack, tx_reply] = make_write_ack();
  auto [batch_ack, batch_reply] = make_write_ack();
  auto [block_ack, block_reply] = make_write_ack();
  auto [rollback_ack, rollback_reply] = make_write_ack();
  std::vector<DbWriterCommand> group;
  group.emplace_back(StoreUnconfirmedTxAck{make_tx("one"), std::move(tx_ack)});
  group.emplace_back(StoreUnconfirmedTxBatchAck{{make_tx("two")}, std::move(batch_ack)});
  group.emplace_back(StoreUnconfirmedTx{make_tx("three")});
  group.emplace_back(StoreUnconfirmedTxBatch{{make_tx("four")}});
  group.emplace_back(WriteBlock{make_block(1, "b"), std::move(block_ack)});
  group.emplace_back(RollbackTip{make_block(1, "b"), WriteBatch(), std::move(rollback_ack)});
  auto errors = process_command_group(store(), group, failing);

  std::vector<std::string> texts;
  for (const auto& e : errors) texts.push_back(e.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Serialization error: Transaction serialization failed: encoder refused",
                       "Serialization error: Batch transaction serialization failed for " + tx_key("two") +
                           ": encoder refused",
                       "Serialization error: Transaction serialization failed: encoder refused",
                       "Serialization error: Batch transaction serialization failed: encoder refused",
                       "Serialization error: Block serialization failed: block encoder refused",
                       "Serialization error: Block serialization failed: block encoder refused",
                   }));
  const AckOutcome tx = tx_reply.wait();
  EXPECT_EQ(tx.status, AckStatus::Failed);
  EXPECT_EQ(tx.error, "encoder refused");
  EXPECT_EQ(batch_reply.wait().error, "Batch transaction serialization failed for " + tx_key("two") + ": encoder refused");
  EXPECT_EQ(block_reply.wait().error, "Serialization error: Block serialization failed: block encoder refused");
  EXPECT_EQ(rollback_reply.wait().error, "Serialization error: Block serialization failed: block encoder refused");
  EXPECT_FALSE(*store().has_entries(store().cf(UNCONFIRMED_TX_CF)));
  EXPECT_FALSE(get(BLOCKS_CF, be8(1)));
}

// A command left without a value by a throwing assignment: applying it throws.
DbWriterCommand valueless_command() {
  struct ThrowsOnConversion {
    operator RemoveUnconfirmedTx() const { throw std::runtime_error("conversion failed"); }
  };
  DbWriterCommand command = RemoveUnconfirmedTx{"x"};
  try {
    command.emplace<RemoveUnconfirmedTx>(ThrowsOnConversion{});
  } catch (const std::runtime_error&) {
  }
  return command;
}

TEST_F(DbWriterTest, APanicInAGroupIsRecoveredAndTheNextCommandIsApplied) {
  auto [tx, rx] = db_writer_channel();
  auto [ack, reply] = make_write_ack();
  DbWriterCommand broken = valueless_command();
  ASSERT_TRUE(broken.valueless_by_exception());
  ASSERT_TRUE(tx.try_send(StoreUnconfirmedTxAck{make_tx("with-the-panic"), std::move(ack)}));
  ASSERT_TRUE(tx.try_send(std::move(broken)));
  ASSERT_TRUE(tx.try_send(StoreUnconfirmedTx{make_tx("next")}));
  tx = DbWriterSender();

  keytest::CapturedLog logs;
  DbWriterOptions options;
  options.group_limit = 2;  // the first two commands form the group that panics
  db_writer_task(std::move(rx), db_->db_handle(), options);

  EXPECT_EQ(logs.count("DB_WRITER caught panic (recovered): "), 1u);
  EXPECT_EQ(logs.count("DB_WRITER channel closed – writer task exiting"), 1u);
  const AckOutcome dropped = reply.wait();  // released with its group, unanswered
  EXPECT_EQ(dropped.status, AckStatus::Closed);
  EXPECT_EQ(dropped.error, "channel closed");
  EXPECT_FALSE(get(UNCONFIRMED_TX_CF, tx_key("with-the-panic")));
  EXPECT_TRUE(get(UNCONFIRMED_TX_CF, tx_key("next")));
}

// ---- Senders that are tasks ----

TEST(DbWriterAsync, AFullQueueSuspendsTaskSendersNotTheWorkers) {
  constexpr int kSenders = 64;
  constexpr std::size_t kCapacity = 4;
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{"writer-test", 2, 2}).value();
  auto [sender, receiver] = db_writer_channel(kCapacity);
  for (std::size_t i = 0; i < kCapacity; ++i) ASSERT_TRUE(sender.try_send(RemoveUnconfirmedTx{"filler"}));
  runtime::Channel<int> sent;
  runtime::Channel<int> served;
  std::atomic<int> refused{0};
  runtime::TaskGroup senders(rt->executor(), kSenders);
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_TRUE(senders.try_spawn([](DbWriterSender tx, int id, runtime::Channel<int>& done,
                                     std::atomic<int>& refused) -> runtime::Task<void> {
      DbWriterCommand command = RemoveUnconfirmedTx{std::to_string(id)};
      auto r = co_await tx.send_async(command);
      if (!r) ++refused;
      co_await done.send(id);
    }(sender, i, sent, refused)));
  }

  // With every sender suspended on the full queue, the two workers still run other tasks.
  runtime::TaskGroup others(rt->executor(), 100);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(others.try_spawn([](runtime::Channel<int>& out, int v) -> runtime::Task<void> {
      co_await runtime::sleep(std::chrono::milliseconds(0));
      co_await out.send(v);
    }(served, i)));
  }
  const bool responsive = rt->block_on([&]() -> runtime::Task<bool> {
    for (int i = 0; i < 100; ++i) {
      auto v = co_await runtime::with_timeout(served.recv(), std::chrono::seconds(30));
      if (!v) co_return false;
    }
    co_return true;
  }());
  EXPECT_TRUE(responsive);
  EXPECT_EQ(sent.size(), 0u);  // nobody got through yet

  // Draining the queue lets the senders in, each command whole.
  std::set<std::string> ids;
  for (int i = 0; i < kSenders + static_cast<int>(kCapacity); ++i) {
    auto command = receiver.recv();
    ASSERT_TRUE(command);
    ids.insert(std::get<RemoveUnconfirmedTx>(*command).tx_id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSenders) + 1);  // every id, and "filler"
  rt->block_on([&]() -> runtime::Task<void> {
    for (int i = 0; i < kSenders; ++i) EXPECT_TRUE((co_await sent.recv()).has_value());
    co_await senders.stop();
    co_await others.stop();
  }());
  EXPECT_EQ(refused.load(), 0);
}

TEST(DbWriterAsync, WaitingTaskSendersLeaveOnCancelAndAreRefusedWhenTheWriterEnds) {
  boost::asio::io_context ctx;
  auto [sender, receiver] = db_writer_channel(1);
  ASSERT_TRUE(sender.try_send(RemoveUnconfirmedTx{"queued"}));
  runtime::TaskGroup group(ctx.get_executor(), 4);
  std::optional<Result<void, Refused>> first;
  std::optional<Result<void, Refused>> third;
  bool cancelled_done = false;
  group.try_spawn([](DbWriterSender tx, auto& out) -> runtime::Task<void> {
    DbWriterCommand command = RemoveUnconfirmedTx{"first"};
    out = co_await tx.send_async(command);
  }(sender, first));
  ctx.poll();
  {
    // A second sender cancelled while it waits takes no room.
    runtime::TaskGroup doomed(ctx.get_executor(), 1);
    doomed.try_spawn([](DbWriterSender tx, bool& done) -> runtime::Task<void> {
      DbWriterCommand command = RemoveUnconfirmedTx{"cancelled"};
      (void)co_await tx.send_async(command);
      done = true;
    }(sender, cancelled_done));
    ctx.poll();
    doomed.cancel_all();
    ctx.poll();
  }
  group.try_spawn([](DbWriterSender tx, auto& out) -> runtime::Task<void> {
    DbWriterCommand command = RemoveUnconfirmedTx{"third"};
    out = co_await tx.send_async(command);
  }(sender, third));
  ctx.poll();
  EXPECT_FALSE(first.has_value());

  EXPECT_EQ(std::get<RemoveUnconfirmedTx>(*receiver.try_recv()).tx_id, "queued");
  ctx.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->has_value());
  EXPECT_FALSE(third.has_value());  // "first" took the room, not the cancelled sender
  EXPECT_FALSE(cancelled_done);

  { auto gone = std::move(receiver); }  // the writer ends: the waiting "third" is refused
  ctx.poll();
  ASSERT_TRUE(third.has_value());
  ASSERT_FALSE(third->has_value());
  EXPECT_EQ(third->error().reason, SendFailure::Closed);
  EXPECT_EQ(std::get<RemoveUnconfirmedTx>(third->error().command).tx_id, "third");  // handed back
}

TEST(DbWriterAsync, TasksAwaitTheReply) {
  auto clock = std::make_shared<runtime::TestClock>();
  boost::asio::io_context ctx;
  runtime::use_test_clock(ctx, clock);
  auto [ok_ack, ok_reply] = make_write_ack();
  auto [dropped_ack, dropped_reply] = make_write_ack();
  auto [late_ack, late_reply] = make_write_ack();
  std::optional<AckOutcome> ok;
  std::optional<AckOutcome> dropped;
  std::optional<std::optional<AckOutcome>> timed;
  runtime::TaskGroup group(ctx.get_executor(), 4);
  group.try_spawn([](AckReceiver r, auto& out) -> runtime::Task<void> { out = co_await r.wait_async(); }(ok_reply, ok));
  group.try_spawn(
      [](AckReceiver r, auto& out) -> runtime::Task<void> { out = co_await r.wait_async(); }(dropped_reply, dropped));
  group.try_spawn([](AckReceiver r, auto& out) -> runtime::Task<void> {
    out = co_await r.wait_for_async(std::chrono::seconds(30));
  }(late_reply, timed));
  ctx.poll();
  EXPECT_FALSE(ok || dropped || timed);

  std::thread writer([a = std::move(ok_ack), d = std::move(dropped_ack)]() mutable {
    a.send_ok();
    WriteAck gone = std::move(d);
  });
  writer.join();
  runtime::run_to_completion(ctx, clock->advance(std::chrono::seconds(30)));
  ctx.poll();
  ASSERT_TRUE(ok && dropped && timed);
  EXPECT_TRUE(ok->ok());
  EXPECT_EQ(dropped->error, "channel closed");
  EXPECT_FALSE(timed->has_value());  // no reply within 30 s of test time

  late_ack.send_ok();  // a reply already there is returned at once
  EXPECT_TRUE(runtime::run_to_completion(ctx, late_reply.wait_for_async(std::chrono::seconds(0)))->ok());
}

}  // namespace
}  // namespace velta::storage
