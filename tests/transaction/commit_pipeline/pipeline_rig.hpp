#pragma once
// The commit pipeline over a temporary main database and a chain holding a genesis block, with
// a consensus manager, a proposal map, peers, block execution, the recovery gate and the
// auto-heal reports all replaced by fakes the test steers and counts.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/replacement_gate.hpp"
#include "blockchain/block_hash.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/state_flags.hpp"
#include "blockchain/state_root.hpp"
#include "blockchain/store/block_store.hpp"
#include "consensus/manager.hpp"
#include "runtime/testing.hpp"
#include "storage/account_commit_gate.hpp"
#include "storage/block_cache.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/database.hpp"
#include "testing/temp_dir.hpp"
#include "transaction/commit_pipeline/commit_pipeline.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/hex.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::transaction::test {

// Peers that answer from a table: an error text, or the blocks to return.
struct FakePeers final : PeerBlockSource {
  std::vector<std::string> peers;
  std::map<std::string, Result<std::vector<blockchain::Block>>> answers;  // missing: "unreachable"
  std::vector<std::string> asked;
  std::function<void()> on_fetch;

  std::vector<std::string> sync_peer_list() override { return peers; }
  runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer, std::uint64_t,
                                                                                  std::uint64_t) override {
    asked.push_back(peer);
    if (on_fetch) on_fetch();
    auto it = answers.find(peer);
    if (it == answers.end()) co_return Result<std::vector<blockchain::Block>>(Err("unreachable"));
    co_return it->second;
  }
};

// A result whose delta and state root are self-consistent over `accounts` (parent root zero).
inline blockchain::BlockApplyResult consistent_result(const blockchain::AccountDeltaMap& accounts, u128 burned = 0) {
  blockchain::BlockApplyResult r;
  r.accounts = accounts;
  r.delta_hash = blockchain::encode_state_delta_records(accounts, {}, {}, {}, {}, std::nullopt).value();
  r.state_root = util::hex_encode(blockchain::chain_state_root(Hash32{}, r.delta_hash));
  r.burned_fees = burned;
  return r;
}

// Recipients in an account form that fabric admission takes.
inline const std::string kBobAccount = "0x" + std::string(40, 'b');
inline const std::string kDaveAccount = "0x" + std::string(40, 'd');

inline transaction::Transaction transfer(std::string from, std::string to, u128 amount, std::uint64_t fee,
                                         std::uint64_t timestamp = 42) {
  transaction::Transaction tx;
  tx.from = std::move(from);
  tx.to = std::move(to);
  tx.amount = amount;
  tx.fee = fee;
  tx.timestamp = timestamp;
  tx.signature = "sig-" + tx.from + std::to_string(timestamp);
  return tx;
}

class PipelineRig {
 public:
  PipelineRig() {
    blockchain::ACCOUNTS_COMMITTED_BLOCKS().clear();
    blockchain::BLOCKS_IN_FLIGHT().clear();
    blockchain::EMERGENCY_RESYNC_REQUESTED = false;
    storage::clear_account_state_untrusted_for_testing();
    account::SNAPSHOT_RESTORE_IN_PROGRESS = false;
    storage::clear_block_caches();
    genesis.index = 0;
    genesis.slot = 0;
    genesis.previous_hash = std::string(64, '0');
    genesis.hash = std::string(64, 'e');
    genesis.tx_root = std::string(64, '0');
    genesis.signature = "genesis";
    {
      auto guard = runtime::run_to_completion(io, chain->write());
      blockchain::append_replayed_block(guard, genesis);
    }
    services.chain = chain;
    services.db = database;
    services.consensus_manager = [this] { return manager; };
    services.proposed = &proposed;
    services.bft_engine = [this] { return engine; };
    services.peers = peers;
    services.apply_block = [this](const blockchain::Block& block, const blockchain::Block* parent)
        -> runtime::Task<Result<blockchain::BlockApplyResult, blockchain::BlockchainError>> {
      applied.push_back(block.hash);
      applied_parents.push_back(parent ? std::optional<blockchain::Block>(*parent) : std::nullopt);
      if (on_apply) on_apply();
      if (apply_error) co_return Err(blockchain::BlockchainError(blockchain::BlockchainErrorKind::Generic, *apply_error));
      auto it = results.find(block.hash);
      co_return it == results.end() ? consistent_result({}) : it->second;
    };
    services.load_account = [this](std::string address)
        -> runtime::Task<Result<blockchain::AccountDelta, blockchain::BlockchainError>> {
      auto it = stored_accounts.find(address);
      co_return it == stored_accounts.end() ? account::AccountData{} : it->second;
    };
    services.recovery_gate = [this](std::string_view action, std::string_view) {
      gate_actions.emplace_back(action);
      return recovery_mode;
    };
    services.report_commit_failure = [this](std::uint64_t slot) { commit_failures.push_back(slot); };
    services.report_missing_finalized_block = [this](std::uint64_t slot, std::string_view) {
      missing_reports.push_back(slot);
    };
    services.ledger = [this] { return ledger; };
  }
  ~PipelineRig() {
    blockchain::EMERGENCY_RESYNC_REQUESTED = false;
    storage::clear_account_state_untrusted_for_testing();
    account::SNAPSHOT_RESTORE_IN_PROGRESS = false;
  }

  CommitPipeline& pipeline() {
    if (!pipeline_) pipeline_ = std::make_unique<CommitPipeline>(services);
    return *pipeline_;
  }
  void tick() { runtime::run_to_completion(io, pipeline().tick()); }

  // The consensus manager's view: finalized slot and the finalized hash of some slots.
  void finalize(std::uint64_t target, std::map<std::uint64_t, std::string> hashes = {}) {
    auto cm = runtime::run_to_completion(io, manager->write());
    cm->finalized_slot = target;
    for (auto& [slot, hash] : hashes) cm->finalized_hashes[slot] = hash;
  }
  void propose(const blockchain::Block& block) {
    auto map = runtime::run_to_completion(io, proposed.write());
    (*map)[block.slot].push_back(block);
  }
  void set_committed(std::uint64_t slot) {
    auto guard = runtime::run_to_completion(io, chain->write());
    guard->committed_slot = slot;
  }
  std::uint64_t committed() {
    auto guard = runtime::run_to_completion(io, chain->read());
    return guard->committed_slot;
  }
  blockchain::Block tip() {
    auto guard = runtime::run_to_completion(io, chain->read());
    return guard->chain.back();
  }
  void append(const blockchain::Block& block) {
    auto guard = runtime::run_to_completion(io, chain->write());
    blockchain::append_replayed_block(guard, block);
  }

  // A full block at `slot` on `parent`, whose hash is its computed hash. With `result`, the
  // block declares the result's state root and execution answers with it.
  blockchain::Block block_on(const blockchain::Block& parent, std::uint64_t slot,
                             std::vector<transaction::Transaction> txs = {},
                             std::optional<blockchain::BlockApplyResult> result = std::nullopt) {
    blockchain::Block b;
    b.index = parent.index + 1;
    b.slot = slot;
    b.previous_hash = parent.hash;
    b.parent_hash = parent.hash;
    b.transactions = std::move(txs);
    b.tx_root = std::string(64, 'a');
    b.poh = "poh-" + std::to_string(slot);
    b.signature = "sig";
    b.leader_pubkey = "LeaderKey1234";
    if (result) b.state_root = result->state_root;
    b.hash = blockchain::compute_block_hash(b);
    if (result) results[b.hash] = *result;
    return b;
  }

  // A fabric for the pipeline that admitted `txs` and drained them into a block being built.
  std::shared_ptr<tx_fabric::TxFabric> fabric_that_drained(const std::vector<transaction::Transaction>& txs) {
    tx_fabric::FabricSizing sizing;
    sizing.dedup.bloom_bits = 1 << 16;
    auto fabric = tx_fabric::tx_fabric_new(tx_fabric::FabricConfig{}, sizing);
    for (const auto& tx : txs) EXPECT_TRUE(tx_fabric::fabric_admit_transaction(*fabric, tx, 1, true, false));
    EXPECT_EQ(tx_fabric::fabric_drain_microbatches(*fabric, 100, {}, 10).size(), txs.size());
    services.fabric = [fabric] { return fabric; };
    return fabric;
  }

  std::optional<Bytes> stored(std::string_view cf, std::string_view key) {
    auto value = database->db().get(database->db().cf(cf), key);
    return value ? *value : std::nullopt;
  }

  boost::asio::io_context io{1};
  test_support::TempDir dir{"velta-commit-pipeline"};
  std::shared_ptr<storage::Database> database =
      storage::Database::initialize(dir.sub("main"), storage::DatabaseIdentity{"n", "p"}).value();
  std::shared_ptr<storage::DaridArozer> ledger = std::make_shared<storage::DaridArozer>(database->db_handle());
  std::shared_ptr<blockchain::ChainLock> chain = std::make_shared<blockchain::ChainLock>();
  ConsensusHandle manager = std::make_shared<runtime::RwLock<consensus::ConsensusManager>>(
      consensus::ConsensusManagerConfig{}, std::string(64, 'e'), 0);
  BftEngineHandle engine;
  storage::ProposedBlocks proposed;
  std::shared_ptr<FakePeers> peers = std::make_shared<FakePeers>();
  blockchain::Block genesis;

  std::map<std::string, blockchain::BlockApplyResult> results;
  std::optional<std::string> apply_error;
  std::function<void()> on_apply;
  std::vector<std::string> applied;
  std::vector<std::optional<blockchain::Block>> applied_parents;
  std::map<std::string, account::AccountData> stored_accounts;
  bool recovery_mode = false;
  std::vector<std::string> gate_actions;
  std::vector<std::uint64_t> commit_failures;
  std::vector<std::uint64_t> missing_reports;

  CommitPipelineServices services;

 private:
  std::unique_ptr<CommitPipeline> pipeline_;
};

}  // namespace velta::transaction::test
