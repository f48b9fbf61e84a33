#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace velta::storage
