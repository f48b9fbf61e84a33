#pragma once
// How far this node is behind its sync peers: the peer status check and its records, the
// highest peer tip slot and block count, one peer's ledger tip, the ranking of candidates, and
// the genesis check of a peer.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "sync/sync_peers.hpp"
#include "util/result.hpp"

namespace velta::blockchain {
class Blockchain;
}
namespace velta::consensus {
class ConsensusManager;
}
namespace velta::node {
struct NodeConfig;
}

namespace velta::sync {

inline constexpr std::uint64_t kSyncThresholdSlots = 4;
inline constexpr std::uint64_t kSyncThresholdBlocks = 2;
inline constexpr std::uint64_t kMedianClampMargin = 100;
inline constexpr std::uint64_t kStartupSuppressMaxBlocks = 49;
inline constexpr std::uint64_t kStartupSuppressMaxSlots = 2;
inline constexpr auto kStatusChainLockWait = std::chrono::seconds(5);
inline constexpr auto kStatusConsensusLockWait = std::chrono::milliseconds(200);
inline constexpr std::size_t kRankLogEntries = 6;
inline constexpr auto kActualHeightTimeout = std::chrono::seconds(3);
inline constexpr auto kLedgerSlotsTimeout = std::chrono::seconds(5);

// ---- Sync trust state (written by block application) ----
struct SyncTrustState {
  bool active = false;
  bool needs_reconciliation = false;
  std::uint64_t total_mismatches = 0;
  std::uint64_t consecutive_mismatches = 0;
  std::uint8_t mode = 0;  // 1 BOOTSTRAP, 2 POST_SNAPSHOT, 3 SYNC_IN_PROGRESS, 4 GAP_SYNC
};
void set_sync_trust_state(bool active, std::uint64_t consecutive_mismatches, std::uint64_t total_mismatches,
                          bool needs_reconciliation, std::uint8_t mode);
SyncTrustState sync_trust_state();
// {active, needs_reconciliation, total_mismatches, consecutive_mismatches, last_mode}.
nlohmann::json sync_trust_status();

// Set once the start-up sync is judged complete; never cleared.
bool startup_sync_complete();
inline bool is_startup_sync_complete() { return startup_sync_complete(); }
void mark_startup_sync_complete();

// The best-tip hash of the manager's fork choice and its slot (0 when not in its tree).
std::optional<std::pair<std::string, std::uint64_t>> consensus_best_tip(const consensus::ConsensusManager& manager);

// The highest height the chain state knows: its recorded height, its largest indexed height and
// the largest index of its window.
std::uint64_t chain_max_height(const blockchain::Blockchain& chain);

struct PeerProbeOutcome {
  std::string http_addr;
  std::optional<std::string> node_id;
  bool responded = false;
  std::uint64_t slot = 0;
  std::uint64_t height = 0;
};
runtime::Task<PeerProbeOutcome> peer_status_probe(SyncPeerCandidate candidate);

// What the check reads beyond its arguments; the process's by default.
struct PeerStatusSources {
  std::function<std::shared_ptr<runtime::RwLock<consensus::ConsensusManager>>()> consensus_manager;
  std::function<bool()> startup_sync_complete;
  static PeerStatusSources process();
};

// The 14-key status object; never fails. Records the probe counts (with a peer manager) and the
// sync status.
runtime::Task<nlohmann::json> peer_status_check(std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain,
                                                std::shared_ptr<network::PeerManager> peer_manager);
runtime::Task<nlohmann::json> peer_status_check(std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain,
                                                std::shared_ptr<network::PeerManager> peer_manager,
                                                PeerStatusSources sources);

// The highest tip slot of the consensus sync peers; "No peers responded with tip slot".
runtime::Task<Result<std::uint64_t>> peer_tip_slot(std::shared_ptr<network::PeerManager> peer_manager);
// The highest block height of the consensus sync peers; "No peers responded with actual block
// height".
runtime::Task<Result<std::uint64_t>> peer_block_count(std::shared_ptr<network::PeerManager> peer_manager);
runtime::Task<Result<std::uint64_t>> peer_actual_height(std::string address);
runtime::Task<Result<std::uint64_t>> probe_ledger_slots(std::string address);

struct RankedSyncPeer {
  SyncPeerCandidate candidate;
  std::uint64_t slot = 0;
  std::uint64_t height = 0;
  bool authority = false;
  bool useful = false;
  bool same_tip = false;
  bool chain_info_ok = false;
};
runtime::Task<RankedSyncPeer> probe_peer_rank(SyncPeerCandidate candidate, std::string local_hash,
                                              std::shared_ptr<const node::NodeConfig> config, std::uint64_t local_slot,
                                              std::uint64_t local_height);
// Authority first, then a differing tip, usefulness, an answered probe, higher slot, higher
// height, address; a single candidate is returned as it is.
runtime::Task<std::vector<SyncPeerCandidate>> rank_sync_peers(std::vector<SyncPeerCandidate> candidates,
                                                              std::string local_hash,
                                                              std::shared_ptr<const node::NodeConfig> config,
                                                              std::uint64_t local_slot, std::uint64_t local_height);
// The sort order of rank_sync_peers and its log line.
void sort_ranked_peers(std::vector<RankedSyncPeer>& ranked);
std::string ranked_peers_log_text(const std::vector<RankedSyncPeer>& ranked);

// Whether the peer's first block of slots 0..1 has this node's genesis hash: true also when the
// peer serves nothing; nothing when this node cannot name its genesis hash.
runtime::Task<std::optional<bool>> check_peer_genesis(std::string peer,
                                                      std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain);

}  // namespace velta::sync
