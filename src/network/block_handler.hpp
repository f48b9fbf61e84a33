#pragma once
// Proposed-block intake: the one entry through which a block proposed by another node reaches
// this node, whatever carried it (gossip, a QUIC stream, the HTTP relay, the orphan collector).
// In a fixed order of gates the block is dropped as ancient, checked for structure, collapsed
// with concurrent deliveries of the same hash, left to catch-up, checked against the leader
// schedule, parked until its parent arrives, then cached with a durable backup, verified under
// the state-safe vote rule and, on a validator, imported and voted on.
//
// Only two outcomes are errors: a structure failure and a single-flight owner that did not
// come within 10 s; every other rejection is a success with its log line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "blockchain/block.hpp"
#include "blockchain/orphan_pool.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/own_vote_services.hpp"

namespace velta::storage {
class Database;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::network {

inline constexpr std::string_view kBlockIntakeLogTarget = "velta_blockchain::network::block_handler";

inline constexpr auto kIngestOwnerWait = std::chrono::seconds(10);
inline constexpr std::size_t kIngestSingleflightPruneAt = 8'193;
inline constexpr auto kIntakeStateReadWait = std::chrono::seconds(5);
inline constexpr auto kIntakeMaterializedWait = std::chrono::seconds(2);
inline constexpr auto kProposalVerifyWait = std::chrono::seconds(8);
inline constexpr auto kDirectVoteBroadcastWait = std::chrono::seconds(12);
inline constexpr std::uint64_t kCatchUpOwnsGap = 8;
inline constexpr std::uint64_t kLiveProposalLeadSlots = 2;
inline constexpr std::uint64_t kFinalizationGuardSlack = 64;

// The 64 "0" characters of an unset parent.
inline constexpr std::string_view kZeroHashText = "0000000000000000000000000000000000000000000000000000000000000000";

// NODE_TYPE equals "validator" ignoring ASCII case; read at every call.
bool node_type_from_env();

// Exactly 32 bytes give those bytes; none or any other length gives none.
std::optional<Hash32> bytes_to_hash32(std::optional<Bytes> bytes);

// Whether the list holds a block of that index with another hash (first match decides).
bool same_index_other_hash(const std::deque<blockchain::Block>& blocks, std::uint64_t index, const std::string& hash);

// The live-proposal rule of catch-up: false when the parent is the tip or the slot is not
// ahead of the tip; else true while a sync lease is held or the sync gap is 8 or more.
bool catch_up_owns_proposal(std::uint64_t slot, std::uint64_t tip_slot, bool parent_matches_tip, bool sync_lease,
                            std::uint64_t sync_gap);

// What the intake uses of the rest of the node. Empty members take the process default named
// beside them.
struct BlockIntakeServices {
  std::shared_ptr<blockchain::ChainLock> chain;  // required
  std::shared_ptr<storage::Database> store;      // may be null: no store lookups, no backups
  blockchain::OrphanPool* orphans = nullptr;     // null: blockchain::global_orphan_pool()
  storage::ProposedBlocks* proposed = nullptr;   // null: storage::PROPOSED_BLOCKS()
  // Where parent requests and verifications run; null: they are not started.
  runtime::TaskGroup* tasks = nullptr;
  std::function<vornic::EngineHandle()> engine;                     // vornic::global_bft_engine
  std::function<runtime::Task<bool>(std::string)> request_parent;   // blockchain::request_missing_parent
  vornic::LiveVoteVerifier verify;                                  // vornic::live_vote_verifier
  vornic::VoteBroadcast broadcast;                                  // vornic::own_vote_broadcast
  std::function<bool()> syncing;                                    // false
  std::function<bool()> sync_lease;                                 // sync::check_sync_lease
  std::function<std::uint64_t()> sync_gap;                          // sync::blocks_behind
  std::function<std::uint64_t()> local_latest_slot;                 // the local_latest_slot metric
  std::function<std::uint64_t()> finalized_slot;                    // the published finalized slot
  std::function<bool()> is_validator;                               // node_type_from_env
};

class ProposedBlockIntake {
 public:
  explicit ProposedBlockIntake(BlockIntakeServices services);
  ProposedBlockIntake(const ProposedBlockIntake&) = delete;
  ProposedBlockIntake& operator=(const ProposedBlockIntake&) = delete;

  // The intake of one block from `from_peer`. Errors: "Invalid proposed block: Lightweight
  // validation error: {}" and "block ingest owner exceeded {}s slot={} hash={}".
  runtime::Task<Status> handle_proposed_block(blockchain::Block block, std::string from_peer);

  // Entries of the single-flight map (idle ones included).
  std::size_t singleflight_entries() const;

  const BlockIntakeServices& services() const { return services_; }

 private:
  struct Delivery;
  struct OwnerLock {
    std::shared_ptr<runtime::Semaphore> mutex;
    std::optional<runtime::SemaphorePermit> permit;  // released before `mutex`
    void release() {
      permit.reset();
      mutex.reset();
    }
  };

  // Helpers of the gates before single flight.
  std::uint64_t gate_tip_slot();
  bool ancient_block_gate(const blockchain::Block& block, const std::string& from_peer, std::uint64_t tip_slot);
  bool materialized_now(const std::string& hash);
  std::shared_ptr<runtime::Semaphore> singleflight_mutex(const std::string& hash);
  runtime::Task<bool> stored_with_body(const std::string& hash);
  // Leader check; false when the block is rejected (logged).
  runtime::Task<bool> leader_check(const blockchain::Block& block, const std::string& from_peer);
  // Parent resolution: parent_missing, or none when the call ends (time-out).
  runtime::Task<std::optional<bool>> resolve_parent(Delivery& d);
  runtime::Task<void> cache_proposal(const Delivery& d);
  // State-safe orphan queue; false when the call ends (time-out).
  runtime::Task<bool> state_safe_orphan_queue(Delivery& d);
  // State-safe vote rule: rejected (ends the call), extends, or neither.
  enum class VoteRule { rejected, extends, plain };
  runtime::Task<VoteRule> state_safe_vote_rule(Delivery& d);
  runtime::Task<bool> verify_proposal(const Delivery& d);
  runtime::Task<void> hand_off(Delivery& d, bool materialized, bool verified);
  runtime::Task<void> follower_vote(const blockchain::Block& block, vornic::EngineHandle engine);

  void orphan(const blockchain::Block& block, const std::string& from_peer, bool request_when_new,
              bool immediate_line);
  void spawn_parent_request(std::string parent_hash);
  bool validator_node() const;
  vornic::EngineHandle engine() const;
  blockchain::OrphanPool& orphans() const;
  storage::ProposedBlocks& proposed() const;

  BlockIntakeServices services_;
  mutable std::mutex singleflight_mutex_;
  std::unordered_map<std::string, std::shared_ptr<runtime::Semaphore>> singleflight_;
};

// The direct fallback vote on a block the follower vote did not vote on: the chain check, the
// stake hold, the leader decision, an own vote already held, the tower, then the vote through
// the own-vote commit; it is broadcast (at most 12 s, after every lock is released) only when
// it was stored durably.
runtime::Task<void> direct_fallback_vote(const blockchain::Block& block, vornic::EngineHandle engine,
                                         vornic::VoteBroadcast broadcast);
// The throttled stake-0 hold line of the direct vote (30 s).
void direct_vote_hold(const vornic::Ed25519PublicKeyBytes& public_key, std::uint64_t slot);

// The process-wide intake, installed by start-up (a later call replaces it).
void install_proposed_block_intake(BlockIntakeServices services);
std::shared_ptr<ProposedBlockIntake> installed_proposed_block_intake();

// The installed intake's handle_proposed_block; without one the block is refused with
// "proposed-block intake is not available".
runtime::Task<Status> handle_proposed_block(blockchain::Block block, std::string from_peer);

}  // namespace velta::network
