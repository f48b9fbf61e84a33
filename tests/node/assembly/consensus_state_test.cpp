// The consensus side of node assembly: tower restore, genesis and identity checks, the
// fork-choice replay, the finalization forwarder and the PROPOSED_BLOCKS cleanup.
#include "node/assembly/consensus_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/closing_channel.hpp"
#include "runtime/testing.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"
#include "vornic/engine/tower_persistence.hpp"

namespace velta::node {
namespace {

using test_support::CapturedLog;
using test_support::TempDir;
using util::log::Level;

template <class T>
T consensus_run(runtime::Task<T> task) {
  return runtime::run_to_completion(std::move(task));
}

std::string consensus_hash(char digit) { return std::string(64, digit); }

Bytes consensus_tower_bytes(std::uint64_t root_slot, std::uint64_t last_vote_slot, std::uint8_t marker) {
  vornic::VornicTower t;
  t.root_slot = root_slot;
  t.root_hash.fill(marker);
  t.last_vote_slot = last_vote_slot;
  return *vornic::encode_tower_disk_state(vornic::tower_to_disk_state(t));
}

void consensus_write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The tower choice: exactly one [VORNIC] line per case, at the level of its row.
TEST(TowerRestore, OneLinePerDecisionRow) {
  enum class File { absent, unreadable, undecodable, record };
  struct Case {
    const char* name;
    bool with_db;
    File file;
    std::optional<Bytes> recovery;
    std::optional<Bytes> normal;
    Level level;
    std::string line;
    std::uint8_t restored;  // root-hash marker of the applied record, 0: tower untouched
  };
  const Bytes file_record = consensus_tower_bytes(10, 12, 0xf1);
  const std::vector<Case> cases = {
      {"absent file, database record present", true, File::absent, std::nullopt, consensus_tower_bytes(50, 50, 0xd1),
       Level::debug, "No persisted tower state at", 0},
      {"unreadable file", true, File::unreadable, std::nullopt, consensus_tower_bytes(50, 50, 0xd1), Level::warn,
       "read tower snapshot", 0},
      {"undecodable file", true, File::undecodable, std::nullopt, std::nullopt, Level::warn, "decode tower snapshot",
       0},
      {"no database", false, File::record, std::nullopt, std::nullopt, Level::info, "Restored tower state from", 0xf1},
      {"undecodable recovery record", true, File::record, Bytes{1, 2}, std::nullopt, Level::warn,
       "decode durable recovery tower state", 0},
      {"recovery record wins", true, File::record, consensus_tower_bytes(1, 1, 0xa1), consensus_tower_bytes(90, 90, 0xd1), Level::info,
       "Restored tower state from", 0xa1},
      {"undecodable durable record", true, File::record, std::nullopt, Bytes{7}, Level::warn,
       "decode durable RocksDB tower state", 0},
      {"file alone", true, File::record, std::nullopt, std::nullopt, Level::info, "Restored tower state from", 0xf1},
      {"older file root loses", true, File::record, std::nullopt, consensus_tower_bytes(11, 1, 0xd1), Level::info,
       "Restored tower state from", 0xd1},
      {"newer file wins", true, File::record, std::nullopt, consensus_tower_bytes(10, 11, 0xd1), Level::info,
       "Restored tower state from", 0xf1},
      {"equal roots pick the database", true, File::record, std::nullopt, consensus_tower_bytes(10, 12, 0xd1), Level::info,
       "Restored tower state from", 0xd1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::shared_ptr<storage::Database> db;
    if (c.with_db) {
      db = storage::Database::initialize((dir.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
      auto meta = db->db().cf(storage::META_CF);
      if (c.recovery) {
        ASSERT_TRUE(db->db().put(meta, storage::META_TOWER_RECOVERY_STATE, *c.recovery));
      }
      if (c.normal) {
        ASSERT_TRUE(db->db().put(meta, storage::META_TOWER_STATE, *c.normal));
      }
    }
    const auto path = dir.path() / "tower_state.bin";
    if (c.file == File::unreadable) std::filesystem::create_directory(path);
    if (c.file == File::undecodable) consensus_write_file(path, Bytes{9});
    if (c.file == File::record) consensus_write_file(path, file_record);
    vornic::VornicBft engine(nullptr, db);
    CapturedLog log;
    consensus_run(restore_tower_state(engine, path.string()));
    EXPECT_EQ(log.count("[VORNIC]"), 1u);
    EXPECT_TRUE(log.has(c.line, c.level)) << (log.messages().empty() ? "" : log.messages().front());
    Hash32 expected{};
    expected.fill(c.restored);
    EXPECT_EQ(consensus_run(engine.tower.read())->root_hash, expected);
  }
}

TEST(ConsensusChecks, GenesisHashOfTheChain) {
  blockchain::ChainLock empty;
  CapturedLog log;
  EXPECT_EQ(consensus_run(genesis_hash_for_consensus(empty)), std::string(64, '0'));
  EXPECT_TRUE(log.has("[GENESIS CHECK] Blockchain is empty (No Genesis Block)", Level::warn));

  blockchain::ChainLock chain;
  blockchain::Block first;
  first.hash = consensus_hash('a');
  consensus_run(chain.write())->chain.push_back(first);
  EXPECT_EQ(consensus_run(genesis_hash_for_consensus(chain)), consensus_hash('a'));
  EXPECT_TRUE(log.has("[GENESIS CHECK] Genesis Hash: " + consensus_hash('a'), Level::info));
}

TEST(ConsensusChecks, IdentityLines) {
  struct Case {
    std::string identity, node_id;
    bool genesis;
    std::size_t errors;
    bool matched;
  };
  const std::string id = "7XzUHm2pPZw5k4sbqq3b2zqNvwJzX8vYfbBRBDfFLmiD";
  for (const Case& c : {Case{id, id, true, 0, true}, Case{id, id, false, 1, false},
                        Case{id, "someone-else", false, 2, false}}) {
    CapturedLog log;
    log_identity_check(c.identity, c.node_id, c.genesis);
    std::size_t errors = 0;
    for (const auto& line : log.lines()) errors += line.level == Level::error ? 1 : 0;
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(log.contains("[IDENTITY CHECK] Voting identity 7XzUHm2pPZw5 matches"), c.matched);
  }
}

TEST(ConsensusChecks, ReplayDoesNotLogOrCountAFailingGenesisBlock) {
  consensus::ConsensusManager manager(consensus::ConsensusManagerConfig{}, consensus_hash('a'), 0);
  blockchain::Blockchain chain;
  auto block = [](std::uint64_t index, std::uint64_t slot, std::string hash, std::string parent) {
    blockchain::Block b;
    b.index = index;
    b.slot = slot;
    b.hash = std::move(hash);
    b.previous_hash = std::move(parent);
    return b;
  };
  chain.chain = {block(0, 0, consensus_hash('b'), consensus_hash('0')), block(1, 1, consensus_hash('c'), consensus_hash('a')), block(2, 2, consensus_hash('d'), consensus_hash('c'))};
  CapturedLog log;
  EXPECT_EQ(replay_chain_into_fork_choice(manager, chain), 2u);
  EXPECT_FALSE(log.contains("Failed to add block"));
  EXPECT_TRUE(log.contains("Successfully replayed 2 blocks into ForkChoice."));

  chain.chain.push_back(block(3, 3, consensus_hash('e'), consensus_hash('9')));
  consensus::ConsensusManager second(consensus::ConsensusManagerConfig{}, consensus_hash('a'), 0);
  EXPECT_EQ(replay_chain_into_fork_choice(second, chain), 2u);
  EXPECT_TRUE(log.has("[CONSENSUS REHYDRATE] Failed to add block 3: ", Level::warn));
}

TEST(ProposedBlocksCleanup, KeepsTheHundredHighestSlotsAboveTwoHundred) {
  for (std::uint64_t count : {200u, 201u}) {
    storage::ProposedBlocksBySlot proposed;
    // Slots 5, 10, ..., so text order (1000 < 995) and numeric order differ.
    for (std::uint64_t i = 1; i <= count; ++i) proposed[i * 5].push_back(blockchain::Block{});
    CapturedLog log;
    const std::size_t removed = prune_proposed_blocks(proposed);
    if (count == 200) {
      EXPECT_EQ(removed, 0u);
      EXPECT_EQ(proposed.size(), 200u);
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(removed, 101u);
      ASSERT_EQ(proposed.size(), 100u);
      EXPECT_EQ(proposed.begin()->first, 102u * 5);
      EXPECT_EQ(proposed.rbegin()->first, 201u * 5);
      EXPECT_TRUE(log.contains("[PROPOSED_BLOCKS] Cleaned up 101 old entries. Size: 201 -> 100"));
    }
  }
}

TEST(FinalizationForwarder, ForwardsUntilTheEngineChannelCloses) {
  boost::asio::io_context ctx(1);
  auto engine = runtime::closing_channel<vornic::FinalizationEvent>(kFinalizationChannelCapacity);
  auto main = runtime::closing_channel<vornic::FinalizationEvent>(kFinalizationChannelCapacity);
  CapturedLog log;
  bool ended = false;
  auto until_end = [](runtime::Task<void> forwarder, bool& done) -> runtime::Task<void> {
    co_await std::move(forwarder);
    done = true;
  };
  boost::asio::co_spawn(ctx, until_end(finalization_forwarder(engine.receiver, main.sender), ended),
                        boost::asio::detached);
  engine.receiver.reset();
  main.sender.reset();
  ASSERT_TRUE(engine.sender->try_send({7, "abcdef0123"}));
  ctx.poll();
  EXPECT_EQ(main.receiver->try_recv().value(), (vornic::FinalizationEvent{7, "abcdef0123"}));
  EXPECT_TRUE(log.contains("Received finalization for slot 7 hash abcdef01"));
  EXPECT_TRUE(log.contains("Successfully forwarded slot 7 to main finalization receiver"));

  // The main receiver goes: each event is logged as not forwarded, and the forwarder goes on.
  main.receiver.reset();
  ASSERT_TRUE(engine.sender->try_send({8, "abc"}));
  ASSERT_TRUE(engine.sender->try_send({9, "abc"}));
  ctx.poll();
  EXPECT_TRUE(log.contains("Received finalization for slot 8 hash abc"));
  EXPECT_TRUE(log.contains("failed to send enriched event for slot 8"));
  EXPECT_TRUE(log.contains("failed to send enriched event for slot 9"));
  EXPECT_FALSE(ended);

  engine.sender.reset();
  ctx.poll();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(log.contains("Finalization forwarder exiting: vornic channel closed"));
}

}  // namespace
}  // namespace velta::node
