// store_and_process_block and the buffered-block run on a temporary database with a running
// database writer: blocks stored on top of a genesis block, the preflight refusals, a writer
// that drops its acknowledgement, burned fees and phase gauges, a chain replayed after a restart,
// the fork-choice fallback and buffered successors.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>
#include <thread>

#include "blockchain/execution/maradon.hpp"
#include "blockchain/block_compact.hpp"
#include "blockchain/stored_block.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/signed_block.hpp"
#include "blockchain/state/account_state_check.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/ledger_replay.hpp"
#include "blockchain/state/store_support.hpp"
#include "blockchain/store/block_store.hpp"
#include "blockchain/store/buffered_blocks.hpp"
#include "blockchain/store/produced_block_results.hpp"
#include "blockchain/state/state_flags.hpp"
#include "storage/account_commit_gate.hpp"
#include "testing/scoped_env.hpp"
#include "consensus/fork_choice.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "storage/block_cache.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/db_writer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "transaction/transaction.hpp"

namespace velta::blockchain {
namespace {

// Counts what the store asks of fork choice; `busy` makes every lock attempt time out.
struct FakeForkChoice final : ForkChoiceAccess {
  struct Lease final : ForkChoiceLease {
    FakeForkChoice* owner;
    explicit Lease(FakeForkChoice* o) : owner(o) {}
    Status add_block(const std::string& hash, const Block&, std::uint64_t) override {
      if (owner->refuse_once.erase(hash) > 0) return Err("Parent block " + hash.substr(0, 8) + " not found");
      owner->added.push_back(hash);
      return {};
    }
    void rebuild(const std::vector<consensus::ChainLink>&) override { ++owner->rebuilds; }
  };
  runtime::Task<std::unique_ptr<ForkChoiceLease>> try_lock_for(runtime::Duration) override {
    if (busy) co_return nullptr;
    co_return std::make_unique<Lease>(this);
  }
  void queue_add_block(const std::string& hash, const Block&, std::uint64_t) override { queued.push_back(hash); }
  bool busy = false;
  std::set<std::string> refuse_once;  // refused once each with a missing-parent error
  std::vector<std::string> added;
  std::vector<std::string> queued;
  int rebuilds = 0;
};

class StoreAndProcessBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blocks are deterministic, so every test stores the same hashes.
    ACCOUNTS_COMMITTED_BLOCKS().clear();
    BUFFERED_RUN_ACTIVE = false;
    // Block lookups remember hits and misses process-wide, across databases.
    storage::clear_block_caches();
    genesis_.index = 0;
    genesis_.slot = 0;
    genesis_.previous_hash = std::string(64, '0');
    genesis_.hash = std::string(64, 'e');
    genesis_.state_root = std::string(64, '0');
    genesis_.tx_root = std::string(64, '0');
    {
      auto guard = runtime::run_to_completion(io_, chain_->write());
      append_replayed_block(guard, genesis_);
    }
    services_->database = fixture_.database;
    services_->chain = chain_;
    services_->execution = node_block_execution_services(fixture_.database, chain_);
    services_->ledger = std::make_shared<storage::DaridArozer>(fixture_.store);
    services_->db_writer = &writer_.sender;
    services_->tasks = &tasks_;
    services_->fork_choice = fork_choice_;
    services_->retry_delay = runtime::Duration::zero();
  }
  void TearDown() override {
    runtime::run_to_completion(io_, tasks_.stop());
    BUFFERED_RUN_ACTIVE = false;
    // The writer closes the database when it ends: end it before the process does.
    writer_.sender = storage::DbWriterSender();
    writer_.task.join();
  }

  // A signed empty block on `parent` whose roots are the ones its execution gives.
  Block child_of(const Block& parent, std::uint64_t index, std::uint64_t slot, std::uint8_t key = 7,
                 std::vector<transaction::Transaction> txs = {}) {
    auto kp = test::leader_key(key);
    Block b = test::signed_block(kp, index, slot);
    b.transactions = std::move(txs);
    b.previous_hash = parent.hash;
    b.parent_hash = parent.hash;
    b.state_root.reset();  // the dry run gives the root the block then declares
    BlockExecutionOptions options;
    options.parent = &parent;
    auto r = runtime::run_to_completion(io_, apply_block(b, options, services_->execution));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (r) {
      b.state_root = r->state_root;
      b.tx_root = r->tx_root;
    }
    test::reseal(b, kp);
    return b;
  }

  Status store(const Block& b) {
    return runtime::run_to_completion(io_, store_and_process_block(b, services_));
  }
  // Lets the tasks the store started finish.
  void drain() {
    while (tasks_.size() > 0) io_.run_one();
    io_.restart();
  }

  // A signed block on `parent` with no execution behind it: for checks made before execution.
  Block unexecuted_child_of(const Block& parent, std::uint64_t index, std::uint64_t slot, std::uint8_t key) {
    auto kp = test::leader_key(key);
    Block b = test::signed_block(kp, index, slot);
    b.previous_hash = parent.hash;
    b.parent_hash = parent.hash;
    test::reseal(b, kp);
    return b;
  }

  std::string tip_hash() {
    auto guard = runtime::run_to_completion(io_, chain_->read());
    return guard->chain.back().hash;
  }
  bool has_block_row(std::uint64_t index) {
    auto row = fixture_.store->get(fixture_.store->cf(storage::BLOCKS_CF), storage::be8(index));
    return row && *row;
  }

  boost::asio::io_context io_;
  runtime::TaskGroup tasks_{io_.get_executor(), 64};
  test::StoreFixture fixture_;
  storage::SpawnedDbWriter writer_ = storage::spawn_db_writer(fixture_.database);
  std::shared_ptr<ChainLock> chain_ = std::make_shared<ChainLock>();
  std::shared_ptr<FakeForkChoice> fork_choice_ = std::make_shared<FakeForkChoice>();
  std::shared_ptr<BlockStoreServices> services_ = std::make_shared<BlockStoreServices>();
  Block genesis_;
};

TEST_F(StoreAndProcessBlockTest, StoresTwoBlocksDurablyAndSkipsARepeat) {
  const Block b1 = child_of(genesis_, 1, 10);
  ASSERT_TRUE(store(b1)) << store(b1).error();
  EXPECT_EQ(tip_hash(), b1.hash);
  EXPECT_TRUE(ACCOUNTS_COMMITTED_BLOCKS().contains(b1.hash));
  const Block b2 = child_of(b1, 2, 11);
  auto stored = store(b2);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(tip_hash(), b2.hash);
  EXPECT_TRUE(has_block_row(1));
  EXPECT_TRUE(has_block_row(2));
  auto marker = fixture_.store->get(fixture_.store->cf(storage::META_CF), storage::META_ACCOUNTS_COMMITTED_HASH);
  ASSERT_TRUE(marker && *marker);
  EXPECT_EQ(std::string((*marker)->begin(), (*marker)->end()), b2.hash);
  EXPECT_EQ(fork_choice_->added, (std::vector<std::string>{b1.hash, b2.hash}));
  // Each stored block has its speculative fork on its parent.
  auto fork = maradon_registry().fork(Bytes(b2.hash.begin(), b2.hash.end()));
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->parent_hash, Bytes(b1.hash.begin(), b1.hash.end()));
  EXPECT_EQ(fork->slot, b2.slot);
  // A repeat is a success that changes nothing.
  EXPECT_TRUE(store(b2));
  EXPECT_EQ(fork_choice_->added.size(), 2u);
}

TEST_F(StoreAndProcessBlockTest, PreflightRefusalsWriteNothing) {
  const Block b1 = child_of(genesis_, 1, 10);
  Block orphan = child_of(b1, 2, 11);
  // b1 is not stored: its child's parent is unknown.
  auto missing = store(orphan);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing parent " + b1.hash.substr(0, 8) + " for block slot 11 hash " +
                                 orphan.hash.substr(0, 8));
  ASSERT_TRUE(store(b1));
  // A second child of genesis: its parent is known but is not the tip.
  Block side = child_of(genesis_, 1, 12, 9);
  auto not_tip = store(side);
  ASSERT_FALSE(not_tip);
  EXPECT_EQ(not_tip.error(), "Parent not local tip for block slot 12 hash " + side.hash.substr(0, 8));
  // A block another task is applying is skipped with success.
  Block b2 = child_of(b1, 2, 11);
  {
    auto claim = InFlightEntry::claim(b2.hash);
    ASSERT_TRUE(claim.has_value());
    EXPECT_TRUE(store(b2));
    EXPECT_FALSE(has_block_row(2));
  }
  // A block that fails its structure check.
  Block forged = b2;
  forged.hash = std::string(64, 'f');
  auto refused = store(forged);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Block lightweight validation failed before store/apply: "));
  EXPECT_EQ(tip_hash(), b1.hash);
}

TEST_F(StoreAndProcessBlockTest, DroppedAcknowledgementLeavesTheBlockStorableAgain) {
  auto [sender, receiver] = storage::db_writer_channel();
  std::thread dropper([r = std::move(receiver)]() mutable {
    while (auto command = r.recv()) {
    }
  });
  const Block b1 = child_of(genesis_, 1, 10);
  services_->db_writer = &sender;
  auto dropped = store(b1);
  sender = storage::DbWriterSender();
  dropper.join();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "DB_WRITER ack channel dropped: channel closed");
  EXPECT_FALSE(ACCOUNTS_COMMITTED_BLOCKS().contains(b1.hash));
  EXPECT_FALSE(has_block_row(1));
  EXPECT_EQ(tip_hash(), genesis_.hash);
  services_->db_writer = &writer_.sender;
  ASSERT_TRUE(store(b1));
  EXPECT_TRUE(has_block_row(1));
}

TEST_F(StoreAndProcessBlockTest, BusyManagerGetsOneActorCommand) {
  fork_choice_->busy = true;
  const Block b1 = child_of(genesis_, 1, 10);
  ASSERT_TRUE(store(b1));
  EXPECT_EQ(fork_choice_->queued, std::vector<std::string>{b1.hash});
  EXPECT_TRUE(fork_choice_->added.empty());
}

TEST_F(StoreAndProcessBlockTest, ForkChoiceGapIsBridgedFromTheFirstKnownAncestor) {
  const Block b1 = child_of(genesis_, 1, 10);
  const Block b2 = child_of(b1, 2, 11);
  const Block b3 = child_of(b2, 3, 12);
  ASSERT_TRUE(store(b1));
  ASSERT_TRUE(store(b2));
  // Fork choice lacks b2 but holds b1: b2 is replayed, then b3 is added.
  fork_choice_->added.clear();
  fork_choice_->refuse_once = {b3.hash, b2.hash};
  ASSERT_TRUE(store(b3));
  EXPECT_EQ(fork_choice_->added, (std::vector<std::string>{b1.hash, b2.hash, b3.hash}));
  EXPECT_EQ(fork_choice_->rebuilds, 0);
}

TEST_F(StoreAndProcessBlockTest, ForkChoiceIsRebuiltWhenNoAncestorConnects) {
  const Block b1 = child_of(genesis_, 1, 10);
  fork_choice_->refuse_once = {b1.hash};
  ASSERT_TRUE(store(b1));
  EXPECT_EQ(fork_choice_->rebuilds, 1);
  EXPECT_TRUE(fork_choice_->added.empty());
}

TEST_F(StoreAndProcessBlockTest, ForkChoiceIsRebuiltWhenTheKnownAncestorIsOverThirtyBack) {
  std::vector<Block> blocks{genesis_};
  for (std::uint64_t i = 1; i <= 32; ++i) {
    blocks.push_back(child_of(blocks.back(), i, 9 + i));
    if (i < 32) {
      ASSERT_TRUE(store(blocks.back()));
    }
  }
  // Fork choice holds b1 but lacks b2..b31: the repair walks 30 ancestors and never reaches b1.
  fork_choice_->added.clear();
  for (std::uint64_t i = 2; i <= 32; ++i) fork_choice_->refuse_once.insert(blocks[i].hash);
  ASSERT_TRUE(store(blocks[32]));
  EXPECT_EQ(fork_choice_->rebuilds, 1);
  EXPECT_TRUE(fork_choice_->added.empty());
  EXPECT_EQ(tip_hash(), blocks[32].hash);
}

TEST_F(StoreAndProcessBlockTest, BufferedSuccessorsFollowAStoredBlock) {
  const Block b1 = child_of(genesis_, 1, 10);
  const Block b2 = child_of(b1, 2, 11);
  const Block b3 = child_of(b2, 3, 12);
  Block forged = child_of(b1, 2, 13, 11);
  forged.signature.clear();
  storage::Store& db = *fixture_.store;
  auto put = [&](const std::string& key, const Block& b) {
    auto bytes = encode_block_record(b);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(db.put(db.cf(storage::BUFFERED_BLOCKS_CF), key, *bytes));
  };
  put("ORPHAN_2_b", b2);
  put("ORPHAN_3_c", b3);
  put("ORPHAN_2_f", forged);
  const Block sibling = child_of(b1, 2, 14, 9);  // the chain takes only one child of b1
  put("ORPHAN_2_s", sibling);
  ASSERT_TRUE(db.put(db.cf(storage::BUFFERED_BLOCKS_CF), "ORPHAN_junk", "not a block"));
  ASSERT_TRUE(store(b1));
  drain();
  EXPECT_EQ(tip_hash(), b3.hash);
  EXPECT_TRUE(has_block_row(3));
  EXPECT_FALSE(BUFFERED_RUN_ACTIVE.load());
  // Every entry a level settled is gone: the successors, the forged block, the junk.
  auto cursor = db.cursor(db.cf(storage::BUFFERED_BLOCKS_CF));
  cursor.seek_to_first();
  EXPECT_FALSE(cursor.valid());
  EXPECT_TRUE(ACCOUNTS_COMMITTED_BLOCKS().contains(b3.hash));
  EXPECT_FALSE(ACCOUNTS_COMMITTED_BLOCKS().contains(sibling.hash));
  // The refused sibling left no rows: index 2 holds b2.
  auto row = db.get(db.cf(storage::BLOCKS_CF), storage::be8(2));
  ASSERT_TRUE(row && *row);
  auto decoded = decode_stored_block(**row);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->hash, b2.hash);
}

TEST_F(StoreAndProcessBlockTest, AnUndecodableEntryStaysWhenNoSuccessorIsBuffered) {
  storage::Store& db = *fixture_.store;
  ASSERT_TRUE(db.put(db.cf(storage::BUFFERED_BLOCKS_CF), "ORPHAN_junk", "not a block"));
  ASSERT_TRUE(store(child_of(genesis_, 1, 10)));
  drain();
  EXPECT_FALSE(BUFFERED_RUN_ACTIVE.load());
  auto junk = db.get(db.cf(storage::BUFFERED_BLOCKS_CF), "ORPHAN_junk");
  ASSERT_TRUE(junk);
  EXPECT_TRUE(*junk);
}

TEST_F(StoreAndProcessBlockTest, AProposalBackupWaitsForItsFinalityNotForItsParent) {
  const Block b1 = child_of(genesis_, 1, 10);
  const Block proposed = child_of(b1, 2, 11);
  storage::Store& db = *fixture_.store;
  const std::string key = storage::proposal_backup_key(proposed.hash);
  ASSERT_TRUE(db.put(db.cf(storage::BUFFERED_BLOCKS_CF), key, *encode_block_record(proposed)));
  ASSERT_TRUE(store(b1));
  drain();
  EXPECT_FALSE(BUFFERED_RUN_ACTIVE.load());
  EXPECT_EQ(tip_hash(), b1.hash);
  EXPECT_FALSE(has_block_row(2));
  auto kept = db.get(db.cf(storage::BUFFERED_BLOCKS_CF), key);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
}

TEST_F(StoreAndProcessBlockTest, AReindexedBlockIsKeyedByItsLocalIndex) {
  const Block b1 = child_of(genesis_, 1, 10);
  ASSERT_TRUE(store(b1));
  // Index 3000 lies beyond tip + 2001: the durable records use tip + 1.
  const Block far = child_of(b1, 3000, 11);
  ASSERT_TRUE(store(far));
  EXPECT_TRUE(has_block_row(2));
  EXPECT_FALSE(has_block_row(3000));
  auto chain = runtime::run_to_completion(io_, chain_->read());
  EXPECT_EQ(chain->block_index_by_hash().at(far.hash), chain->chain.back().index);
  EXPECT_EQ(chain->chain.back().hash, far.hash);
}

TEST_F(StoreAndProcessBlockTest, ATipThatMovesDuringExecutionRefusesEveryWrite) {
  const Block b1 = child_of(genesis_, 1, 10);
  const Block rival = child_of(genesis_, 1, 9, 9);
  // The leader check runs inside execution, while the store holds no chain lock: the rival
  // lands on the tip there.
  test_support::ScopedEnv env("VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT", "1");
  bool moved = false;
  services_->execution.activated_leader_for_slot = [&](std::uint64_t) -> std::optional<std::string> {
    if (auto guard = chain_->try_write(); guard && !moved) {
      append_replayed_block(*guard, rival);
      moved = true;
    }
    return b1.leader_pubkey;
  };
  auto stored = store(b1);
  ASSERT_TRUE(moved);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "canonical parent changed during block dry-run for slot 10");
  EXPECT_FALSE(has_block_row(1));
  EXPECT_FALSE(ACCOUNTS_COMMITTED_BLOCKS().contains(b1.hash));
  EXPECT_EQ(tip_hash(), rival.hash);
}

TEST_F(StoreAndProcessBlockTest, OwnDryRunIsReusedOnceInsteadOfExecuting) {
  const Block b1 = child_of(genesis_, 1, 10);
  BlockExecutionOptions options;
  options.parent = &genesis_;
  auto result = runtime::run_to_completion(io_, apply_block(b1, options, services_->execution));
  ASSERT_TRUE(result.has_value());
  // A transaction hash only the cached result carries shows which result the store committed.
  result->executed_tx_hashes = {"reuse-marker"};
  insert_produced_block_result(b1.hash, *result);
  auto stored = store(b1);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(take_produced_block_result(b1).has_value());
  EXPECT_TRUE(APPLIED_TX_HASHES().contains("reuse-marker"));
  EXPECT_EQ(tip_hash(), b1.hash);
}

TEST_F(StoreAndProcessBlockTest, ARepeatedStoreBurnsOnceAndOnlyBlocksWithTransactionsSetPhaseGauges) {
  // Every sender holds enough; the transfer's signature and anchor are not what this shows.
  services_->execution.load_account = [](std::string) -> runtime::Task<Result<AccountDelta, BlockchainError>> {
    co_return AccountDelta{1'000'000, std::nullopt};
  };
  services_->execution.verify_transaction = [](const transaction::Transaction&, std::uint64_t) -> BlockchainStatus {
    return {};
  };
  services_->execution.validate_recent_blockhash = [](const transaction::Transaction&, std::uint64_t,
                                                      const Blockchain*) -> BlockchainStatus { return {}; };
  // The transaction's dedup window reaches genesis in storage.
  test::put_block(*fixture_.store, genesis_);
  auto& gauges = block_commit_gauges();
  gauges.total = 0;
  gauges.apply = 0;
  const Block empty = child_of(genesis_, 1, 10);
  ASSERT_TRUE(store(empty));
  EXPECT_EQ(gauges.total.load(), 0u);
  EXPECT_EQ(gauges.apply.load(), 0u);

  transaction::Transaction tx;
  tx.transaction_type = transaction::TransactionType::Transfer;
  tx.from = "alice";
  tx.to = "bob";
  tx.amount = 100;
  tx.fee = 5'000;
  tx.last_valid_slot = 100;
  const Block paying = child_of(empty, 2, 11, 7, {tx});
  BURN_COUNTED_BLOCKS().erase(paying.hash);
  auto burned_before = [&] {
    auto chain = runtime::run_to_completion(io_, chain_->read());
    return chain->burned_supply;
  };
  const u128 before = burned_before();
  auto stored = store(paying);
  ASSERT_TRUE(stored) << stored.error();
  const u128 burned = burned_before() - before;
  EXPECT_TRUE(burned > 0);
  EXPECT_TRUE(BURN_COUNTED_BLOCKS().contains(paying.hash));
  EXPECT_GT(gauges.total.load(), 0u);
  ASSERT_TRUE(store(paying));
  EXPECT_TRUE(burned_before() - before == burned);
  EXPECT_TRUE(load_burned_supply(*fixture_.store) == before + burned);
}

// Same-slot rivals of the tip: the chain keeps the smaller hash.
TEST_F(StoreAndProcessBlockTest, SameSlotRivalsOfTheTipKeepTheSmallerHash) {
  const Block b1 = child_of(genesis_, 1, 10);
  ASSERT_TRUE(store(b1));
  std::optional<Block> loser;
  std::optional<Block> winner;
  for (std::uint8_t key = 20; key < 60 && !(loser && winner); ++key) {
    Block rival = unexecuted_child_of(b1, 2, 10, key);
    (rival.hash < b1.hash ? winner : loser) = rival;
  }
  ASSERT_TRUE(loser && winner);
  (void)take_emergency_resync_request();
  auto kept = store(*loser);
  EXPECT_TRUE(kept) << kept.error();
  EXPECT_FALSE(take_emergency_resync_request());
  auto replaced = store(*winner);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "same-slot conflict requires reorg/snapshot sync");
  EXPECT_TRUE(take_emergency_resync_request());
  EXPECT_FALSE(has_block_row(2));
  EXPECT_EQ(tip_hash(), b1.hash);
}

TEST_F(StoreAndProcessBlockTest, ABlockTheLedgerHoldsIsSkipped) {
  const Block b1 = child_of(genesis_, 1, 10);
  auto written = runtime::run_to_completion(io_, services_->ledger->store_ledger_block(b1));
  ASSERT_TRUE(written);
  EXPECT_TRUE(store(b1));
  EXPECT_EQ(tip_hash(), genesis_.hash);
  EXPECT_FALSE(ACCOUNTS_COMMITTED_BLOCKS().contains(b1.hash));
  EXPECT_TRUE(fork_choice_->added.empty());
}

TEST_F(StoreAndProcessBlockTest, AKnownParentWithoutATipIsRefused) {
  auto empty = std::make_shared<ChainLock>();
  {
    auto guard = runtime::run_to_completion(io_, empty->write());
    guard->index_block_hash(genesis_.hash, 0);
  }
  services_->chain = empty;
  const Block b1 = unexecuted_child_of(genesis_, 1, 10, 7);
  auto refused = store(b1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot apply non-genesis block slot 10 without a local tip");
  EXPECT_FALSE(has_block_row(1));
}

TEST_F(StoreAndProcessBlockTest, AChainRebuiltFromTheDatabaseResumesFromTheDurableTip) {
  const Block b1 = child_of(genesis_, 1, 10);
  const Block b2 = child_of(b1, 2, 11);
  ASSERT_TRUE(store(b1));
  ASSERT_TRUE(store(b2));
  // A restart: a fresh in-memory chain replayed from what the store made durable.
  auto restarted = std::make_shared<ChainLock>();
  LedgerReplaySources sources;
  sources.database = fixture_.database;
  sources.ledger = services_->ledger;
  sources.genesis = [this]() -> std::optional<Block> { return genesis_; };
  auto replayed = runtime::run_to_completion(io_, replay_ledger_from(sources, restarted));
  ASSERT_TRUE(replayed) << replayed.error();
  services_->chain = restarted;
  services_->execution = node_block_execution_services(fixture_.database, restarted);
  chain_ = restarted;
  EXPECT_EQ(tip_hash(), b2.hash);
  const Block b3 = child_of(b2, 3, 12);
  auto stored = store(b3);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(tip_hash(), b3.hash);
  EXPECT_TRUE(has_block_row(3));
}

struct EpochCase {
  std::uint64_t parent_slot;
  std::uint64_t slot;
  std::optional<std::uint64_t> failing_epoch;
  std::vector<std::uint64_t> expected;
};

class StoreEpochTest : public StoreAndProcessBlockTest, public ::testing::WithParamInterface<EpochCase> {};

TEST_P(StoreEpochTest, EpochBoundariesCrossedByTheBlockRunInOrder) {
  const EpochCase& c = GetParam();
  test_support::ScopedEnv env("VELTA_STAKING_ATOMIC_ACTIVATION_SLOT", " 0 ");
  std::vector<std::uint64_t> applied;
  services_->apply_epoch_transition = [&](std::uint64_t epoch) -> runtime::Task<Status> {
    applied.push_back(epoch);
    if (c.failing_epoch == epoch) co_return Err(std::string("boom"));
    co_return Status{};
  };
  const Block parent = child_of(genesis_, 1, c.parent_slot);
  ASSERT_TRUE(store(parent));
  const Block block = child_of(parent, 2, c.slot);
  auto stored = store(block);
  EXPECT_EQ(applied, c.expected);
  if (c.failing_epoch) {
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(),
              "[ATOMIC-STAKING] in-block epoch transition failed for epoch 2 at block 2 slot 345700: boom");
    EXPECT_EQ(tip_hash(), parent.hash);
    EXPECT_TRUE(has_block_row(2));  // the account batch was durable before the transition
    EXPECT_TRUE(ACCOUNTS_COMMITTED_BLOCKS().contains(block.hash));  // the buffered run leaves it alone
    EXPECT_TRUE(storage::account_state_untrusted());
    EXPECT_TRUE(take_emergency_resync_request());
    storage::clear_account_state_untrusted_for_testing();
  } else {
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(tip_hash(), block.hash);
  }
}

INSTANTIATE_TEST_SUITE_P(Epochs, StoreEpochTest,
                         ::testing::Values(EpochCase{172'799, 172'800, std::nullopt, {1}},
                                           EpochCase{100, 345'700, std::nullopt, {1, 2}},
                                           EpochCase{100, 345'700, 2, {1, 2}},
                                           EpochCase{10, 11, std::nullopt, {}}));

TEST_F(StoreAndProcessBlockTest, ARunEndedByAnExceptionStillClearsTheRunFlag) {
  const Block b1 = child_of(genesis_, 1, 10);
  const Block b2 = child_of(b1, 2, 11);
  auto bytes = encode_block_record(b2);
  ASSERT_TRUE(bytes.has_value());
  storage::Store& db = *fixture_.store;
  ASSERT_TRUE(db.put(db.cf(storage::BUFFERED_BLOCKS_CF), "ORPHAN_2", *bytes));
  BUFFERED_RUN_ACTIVE = true;  // the store starts no run of its own
  ASSERT_TRUE(store(b1));
  // Executing b2 throws inside the run.
  test_support::ScopedEnv env("VELTA_STAKING_ATOMIC_ACTIVATION_SLOT", "0");
  services_->execution.staking_state_digest = [](const storage::Database&) -> Result<Hash32, BlockchainError> {
    throw std::runtime_error("digest exploded");
  };
  spawn_buffered_run(services_, b1.hash);
  drain();
  EXPECT_FALSE(BUFFERED_RUN_ACTIVE.load());
  EXPECT_EQ(tip_hash(), b1.hash);
  EXPECT_TRUE(BLOCKS_IN_FLIGHT().get(b2.hash) == std::nullopt);
}

TEST_F(StoreAndProcessBlockTest, AHundredBufferedBlocksPerRunThenARetryTakesTheRest) {
  const Block b1 = child_of(genesis_, 1, 10);
  storage::Store& db = *fixture_.store;
  Block parent = b1;
  std::string last;
  for (std::uint64_t i = 2; i <= 151; ++i) {
    Block b = child_of(parent, i, 9 + i);
    auto bytes = encode_block_record(b);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(db.put(db.cf(storage::BUFFERED_BLOCKS_CF), "ORPHAN_" + std::to_string(i), *bytes));
    last = b.hash;
    parent = b;
  }
  ASSERT_TRUE(store(b1));
  drain();
  EXPECT_EQ(tip_hash(), last);
  EXPECT_TRUE(has_block_row(151));
  EXPECT_FALSE(BUFFERED_RUN_ACTIVE.load());
}

}  // namespace
}  // namespace velta::blockchain
