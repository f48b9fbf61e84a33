#pragma once
// The BFT engine record (VornicBft): every field behind its own asynchronous lock, taken one
// at a time and awaited without time-out (finality_commit_lock, then finalized_slot, is the
// only nesting). The engine itself is shared behind one more read/write lock, reached through
// global_bft_engine(); node assembly fills that cell.
//
// Also the process-wide finalized-slot mirror and the two engine questions this subsystem asks
// of the finalization code: check_finalized_on_canonical_chain and advance_bft_finalized_slot.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/block.hpp"
#include "crypto/keypair_file.hpp"
#include "genesis/validator_set.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/set_once.hpp"
#include "vornic/enhanced_bft.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::storage {
class Database;
}
namespace velta::consensus {
class ConsensusRegistry;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::vornic {

inline constexpr std::string_view kEngineLogTarget = "velta_blockchain::vornic";

// A mutex without data, as a write-only RwLock.
struct CommitToken {};

// The (validator, slot, hash) triples whose equivocation already started a slash, so that
// copies of one equivocating vote arriving by several transports slash once. Bounded: slots
// more than kEquivocationWindowSlots below the newest are forgotten, and beyond
// kMaxEquivocationReports entries the lowest slots go first.
class EquivocationReports {
 public:
  static constexpr std::uint64_t kEquivocationWindowSlots = 8'192;
  static constexpr std::size_t kMaxEquivocationReports = 65'536;

  // True the first time the triple is seen.
  bool first_report(const Ed25519PublicKeyBytes& validator, std::uint64_t slot, const Hash32& block_hash);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::set<std::pair<Ed25519PublicKeyBytes, Hash32>>> by_slot_;
  std::size_t count_ = 0;
};

using VotePool = std::map<std::uint64_t, std::vector<SignedVote>>;
using SlotHashes = std::map<std::uint64_t, std::string>;
using FinalizationEvent = std::pair<std::uint64_t, std::string>;

class VornicBft {
 public:
  // `db` null: a placeholder engine (finality in memory only).
  VornicBft(std::shared_ptr<const crypto::KeyPair> own_validator_key, std::shared_ptr<storage::Database> db,
            std::shared_ptr<runtime::Channel<FinalizationEvent>> finalization_tx = nullptr,
            std::shared_ptr<void> admission_forwarding = nullptr);

  std::shared_ptr<const crypto::KeyPair> own_validator_key;
  std::shared_ptr<std::atomic<std::uint64_t>> current_slot;
  std::shared_ptr<runtime::Channel<FinalizationEvent>> finalization_tx;
  std::shared_ptr<runtime::RwLock<genesis::ValidatorSet>> validator_set;
  runtime::RwLock<std::uint64_t> finalized_slot{0};
  runtime::RwLock<CommitToken> finality_commit_lock;
  runtime::RwLock<VotePool> vote_pool;
  runtime::RwLock<std::map<std::uint64_t, blockchain::Block>> proposals;
  runtime::RwLock<SlotHashes> finalized_hash_by_slot;
  runtime::RwLock<SlotHashes> deferred_finalized_slots;
  // The block hashes whose durable proposal backups this engine wrote or restored, by slot.
  runtime::RwLock<std::map<std::uint64_t, std::set<std::string>>> proposal_backups;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<void> admission_forwarding;  // only tested for presence
  runtime::RwLock<VornicTower> tower;
  std::atomic<std::uint64_t> leader_mismatch_count{0};
  std::atomic<std::uint64_t> last_leader_refresh_secs{0};
  EquivocationReports equivocation_reports;
  // The node's task group for work the vote path starts and does not wait for (slashing,
  // credits, broadcasts, leader refreshes); node assembly sets it. Null: such work is dropped.
  runtime::TaskGroup* tasks = nullptr;
};

// Starts `task` in the engine's task group; dropped (false) without a group or room in it.
bool spawn_engine_task(VornicBft& engine, runtime::Task<void> task);

using EngineHandle = std::shared_ptr<runtime::RwLock<VornicBft>>;

// The process-wide engine (global_vornic_engine), filled once by node assembly.
inline util::SetOnce<EngineHandle> GLOBAL_BFT_ENGINE{"GLOBAL_BFT_ENGINE"};
// The registered engine, or null.
EngineHandle global_bft_engine();
inline EngineHandle global_vornic_engine() { return global_bft_engine(); }

// GLOBAL_FINALIZED_SLOT (the finalized_slot metric cell): raised by advances, stored outright
// only by a snapshot replace and a forced checkpoint publication. Each move is recorded in
// finality_progress() (finality_progress.hpp).
std::uint64_t global_finalized_slot();
void raise_global_finalized_slot(std::uint64_t slot);
void store_global_finalized_slot(std::uint64_t slot);

// Is the block (hash, slot) present with its body on the local canonical chain at or below
// the tip? A copy of the in-memory chain (250 ms for its read lock) is walked from its last
// block along parent links; when that does not find it, the database's canonical walk from
// the slot decides. Every failure to read answers false.
runtime::Task<bool> check_finalized_on_canonical_chain(VornicBft& engine, const std::string& hash,
                                                       std::uint64_t slot);

// The only move of the engine's finalized point (finality_advance.cpp): re-checks that the
// block is on the local canonical chain (otherwise parks the pair, see fork_reconcile.hpp),
// recounts the YES stake in vote_pool (caller_claimed_quorum only shows in log lines), refuses
// a second hash at a final slot, writes durably before memory changes, moves the tower root,
// then updates memory, the consensus manager and the checkpoint file. True when published or
// re-published unchanged.
runtime::Task<bool> advance_bft_finalized_slot(VornicBft& engine, std::uint64_t slot, const std::string& hash,
                                               bool caller_claimed_quorum);

// The tower's migration question, answered by the registry's fork choice
// (fork_choice_authorizes_migration). The registry must outlive the answer.
MigrationAuthorizer fork_choice_migration_authorizer(const consensus::ConsensusRegistry& registry);
MigrationAuthorizer fork_choice_migration_authorizer();

// The first `n` characters of a hash text for log lines (the whole text when shorter).
std::string_view hash_prefix(std::string_view text, std::size_t n);

}  // namespace velta::vornic
