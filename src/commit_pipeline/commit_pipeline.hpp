#pragma once
// The finalized-slot commit pipeline: one long-lived task that walks the slots between the
// committed cursor and consensus finality in order and commits each finalized block durably.
//
// Each tick (every 100 ms, the first at once, missed ticks not skipped) re-reads the cursor
// from the chain state's committed_slot and advances at most 10,000 slots. A slot without a
// finalized hash is skipped; a finalized slot is materialised (found locally or fetched from
// peers), applied on its finalized parent under the state-root policy, written as one atomic
// batch and pushed onto the chain. A failure ends the tick; the next tick starts the same slot
// again. Nothing is retried inside a tick.
//
// Locks: never two of the consensus manager, PROPOSED_BLOCKS and the chain state at once. The
// account-commit gate's read permit and the block's in-flight claim travel from
// materialisation to publication as objects, so every early end of a tick releases them.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/block_apply_result.hpp"
#include "blockchain/error.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/state_delta.hpp"
#include "runtime/task.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Database;
class DaridArozer;
class DbWriterSender;
class AccountGatePermit;
}  // namespace velta::storage
namespace velta::contract {
class ContractStore;
}
namespace velta::runtime {
class TaskGroup;
}
namespace velta::consensus {
class ConsensusManager;
}
namespace velta::vornic {
class VornicBft;
}
namespace velta::tx_fabric {
class TxFabric;
}

namespace velta::commit_pipeline {

inline constexpr std::string_view kCommitPipelineLogTarget = "velta_blockchain::commit_pipeline";

inline constexpr std::uint64_t kMaxSlotsPerTick = 10'000;
inline constexpr std::uint64_t kFarBehindGap = 1'000;
inline constexpr std::uint64_t kFastForwardGap = 100'000;
inline constexpr std::uint64_t kFastForwardTipSlack = 64;
inline constexpr std::uint64_t kSkipLogEvery = 100;
inline constexpr std::uint64_t kRepairWindowSlots = 16;
inline constexpr std::size_t kRepairPeerBudget = 5;
inline constexpr std::uint32_t kQuarantineAttempts = 60;
// Blocks whose burned fees this pipeline counted, remembered for at most this many commits.
inline constexpr std::size_t kBurnCountedWindow = 50'000;
// Uncommitted proposals whose transactions were given back, remembered by hash.
inline constexpr std::size_t kReturnedBlocksWindow = 4'096;

// What node assembly hands the pipeline: the chain state, the main database and the contract store.
struct NodeHandle {
  std::shared_ptr<blockchain::ChainLock> chain;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<contract::ContractStore> contracts;
};

// Sync peers and the block fetch (HTTP first, then QUIC).
class PeerBlockSource {
 public:
  virtual ~PeerBlockSource() = default;
  // The sync peers in the order they are preferred, each by its address.
  virtual std::vector<std::string> sync_peer_list() = 0;
  virtual runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer,
                                                                                          std::uint64_t from,
                                                                                          std::uint64_t to) = 0;
};

using ApplyFinalizedBlock = std::function<runtime::Task<Result<blockchain::BlockApplyResult, blockchain::BlockchainError>>(
    const blockchain::Block& block, const blockchain::Block* parent)>;
using LoadAccount =
    std::function<runtime::Task<Result<blockchain::AccountDelta, blockchain::BlockchainError>>(std::string address)>;
using ConsensusHandle = std::shared_ptr<runtime::RwLock<consensus::ConsensusManager>>;
using BftEngineHandle = std::shared_ptr<runtime::RwLock<vornic::VornicBft>>;

// Everything the pipeline reaches. node_commit_pipeline_services binds the node's own; tests
// substitute fakes. Empty functions and null members are services the node does not have.
struct CommitPipelineServices {
  std::shared_ptr<blockchain::ChainLock> chain;
  std::shared_ptr<storage::Database> db;
  // Looked up at every tick; null: no consensus manager registered.
  std::function<ConsensusHandle()> consensus_manager;
  storage::ProposedBlocks* proposed = nullptr;
  std::function<BftEngineHandle()> bft_engine;
  // Null: no peer is asked.
  std::shared_ptr<PeerBlockSource> peers;
  // apply_block with check_db_replay on, without a chain lock held.
  ApplyFinalizedBlock apply_block;
  // The account store's view of an address (cache, else the stored record, else zero).
  LoadAccount load_account;
  // True when recovery mode lets `action` proceed; logs the decision.
  std::function<bool(std::string_view action, std::string_view detail)> recovery_gate;
  // Auto-heal events; sent without waiting, dropped when nobody listens.
  std::function<void(std::uint64_t slot)> report_commit_failure;
  std::function<void(std::uint64_t slot, std::string_view hash)> report_missing_finalized_block;
  // Null: the block ledger was never initialised (a commit then ends the process).
  std::function<std::shared_ptr<storage::DaridArozer>()> ledger;
  // The database writer, looked up at each commit; null or not running: the direct write path.
  std::function<const storage::DbWriterSender*()> db_writer;
  std::function<std::shared_ptr<tx_fabric::TxFabric>()> fabric;
  // The post-snapshot trust mode and its convergence counter.
  std::function<bool()> post_snapshot_trust_active;
  std::function<void()> post_snapshot_convergence_tick;
  std::function<void()> reset_post_snapshot_convergence;
  runtime::Duration period = std::chrono::milliseconds(100);
};

// The node's services: the global consensus manager, PROPOSED_BLOCKS, the BFT engine handle,
// block execution over the node's account store, the recovery gate, DB_WRITER, the global
// fabric and the block ledger. Stand-ins until their subsystems exist: no peer manager (no peer
// is asked), no auto-heal channel (events dropped), post-snapshot trust never set.
CommitPipelineServices node_commit_pipeline_services(const NodeHandle& node);

// VELTA_FORCE_DISABLE_POST_SNAPSHOT_QUARANTINE, read at every call: trimmed "1", or "true" /
// "yes" in any ASCII case.
bool post_snapshot_quarantine_disabled();

// Auto-heal events; the event channel does not exist yet, so both are dropped.
void report_commit_failure(std::uint64_t slot);
void report_missing_finalized_block(std::uint64_t slot, std::string_view hash);

class CommitPipeline {
 public:
  explicit CommitPipeline(CommitPipelineServices services);
  ~CommitPipeline();
  CommitPipeline(const CommitPipeline&) = delete;
  CommitPipeline& operator=(const CommitPipeline&) = delete;

  // Logs the start line, then ticks every period until cancelled.
  runtime::Task<void> run();
  // One tick.
  runtime::Task<void> tick();

  // State kept across ticks.
  const std::map<std::uint64_t, std::uint32_t>& repair_attempts() const { return repair_attempts_; }
  std::uint64_t skipped_run() const { return skipped_run_; }
  const std::optional<std::string>& finalized_state_root() const { return finalized_state_root_; }

  struct TickState;
  struct Claim;
  struct SlotCommit;
  enum class SlotEnd { advanced, end_tick };

 private:
  runtime::Task<void> fast_forward(TickState& tick, std::uint64_t materialized_tip, std::uint64_t height);
  runtime::Task<void> publish_progress(TickState& tick);
  runtime::Task<SlotEnd> commit_finalized_slot(TickState& tick, std::uint64_t slot, std::string expected_hash);
  // Materialisation. The local candidate whose body hashes to `expected_hash`; `advanced` set
  // when the block is already on the canonical chain (the slot is acknowledged).
  runtime::Task<std::optional<blockchain::Block>> find_finalized_block(TickState& tick, std::uint64_t slot,
                                                                      const std::string& expected_hash, bool& advanced);
  runtime::Task<std::optional<blockchain::Block>> fetch_from_peers(std::uint64_t slot, const std::string& expected_hash);
  runtime::Task<void> quarantine_stale_hash(std::uint64_t slot, const std::string& expected_hash, std::uint32_t attempts);
  // Application and the state-root policy.
  runtime::Task<SlotEnd> apply_finalized_block(TickState& tick, std::uint64_t slot, blockchain::Block block,
                                               Claim claim);
  runtime::Task<SlotEnd> acknowledge_materialized(TickState& tick, std::uint64_t slot, const blockchain::Block& block);
  runtime::Task<std::optional<blockchain::Block>> resolve_parent(std::uint64_t slot, const blockchain::Block& block);
  runtime::Task<std::optional<std::map<std::string, account::AccountData>>> reconstruct_accounts(
      std::uint64_t slot, const blockchain::Block& block);
  void log_refusal(std::uint64_t slot, const blockchain::Block& block, std::string_view tip_hash);
  // Durable batch and publication.
  runtime::Task<bool> commit_write_set(const SlotCommit& commit);
  runtime::Task<SlotEnd> publish_applied(TickState& tick, SlotCommit commit, Claim claim);
  runtime::Task<SlotEnd> publish_skipped(TickState& tick, std::uint64_t slot, blockchain::Block block, Claim claim);
  runtime::Task<void> finish_publication(std::uint64_t slot, const blockchain::Block& block,
                                         std::optional<std::uint64_t> local_index, bool skip_path);
  // Takes the slot's proposals out of PROPOSED_BLOCKS; the ones other than the finalized block
  // give their transactions back.
  runtime::Task<void> remove_proposals(std::uint64_t slot, std::string finalized_hash);
  // Hands the transactions of blocks that will never be committed back to the fabric, once per
  // block; `finalized_hash` names the block to leave out.
  void return_abandoned(std::uint64_t slot, const std::vector<blockchain::Block>& blocks,
                        std::string_view finalized_hash);

  CommitPipelineServices services_;
  std::map<std::uint64_t, std::uint32_t> repair_attempts_;
  std::uint64_t skipped_run_ = 0;
  std::optional<std::string> finalized_state_root_;
  // The rate limit of the refusal line: when it was last written (ns since the Unix epoch) and
  // for which slot.
  std::uint64_t last_refusal_ns_ = 0;
  std::optional<std::uint64_t> last_refusal_slot_;
  // Uncommitted proposals whose transactions went back, newest last, at most
  // kReturnedBlocksWindow: a walk repeated after a failed publication gives nothing back twice.
  std::unordered_set<std::string> returned_blocks_;
  std::deque<std::string> returned_order_;
};

// The pipeline's task: CommitPipeline::run over `services`.
runtime::Task<void> commit_pipeline_task(CommitPipelineServices services);

// Starts commit_pipeline_task over the node's services in `tasks` and returns at once.
void spawn_commit_pipeline(NodeHandle node, runtime::TaskGroup& tasks);

}  // namespace velta::commit_pipeline
