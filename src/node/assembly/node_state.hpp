#pragma once
// NodeState: the shared record node assembly makes and start-up installs process-wide
// (network::init_node_state). Block intake, sync, finalization and the commit pipeline reach
// the chain, the database, the peers, the write queue and the BFT engine through it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "storage/db_writer.hpp"
#include "util/bytes.hpp"
#include "util/lru_map.hpp"
#include "util/sharded_map.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::storage {
class Database;
}
namespace velta::network {
class PeerManager;
}
namespace velta::contract {
class ContractStore;
}

namespace velta::node {

class ShredExecutionAdapter;

inline constexpr std::size_t kNodeRecentCacheCapacity = 5000;

// Consensus records kept beside the database: a concurrent map, the database handle and
// counters behind their own lock.
struct ConsensusStoreCounters {
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

class ConsensusStore {
 public:
  explicit ConsensusStore(std::shared_ptr<storage::Database> database) : database(std::move(database)) {}

  util::ShardedMap<std::string, Bytes> entries;
  const std::shared_ptr<storage::Database> database;
  std::mutex counters_mutex;
  ConsensusStoreCounters counters;  // guarded by counters_mutex
};

// The chain head as node assembly found it; block storage and finality keep the published
// copy (blockchain::chain_head_snapshot) current afterwards.
struct ChainHeadSummary {
  std::string latest_hash;
  std::uint64_t height = 0;
  std::uint64_t current_slot = 0;
  std::uint64_t tip_slot = 0;
  std::uint64_t finalized_slot = 0;
  std::uint64_t taken_at_ms = 0;  // wall clock, 0 before the Unix epoch
};

struct RecentCache {
  std::mutex mutex;
  util::LruMap<std::string, std::uint64_t> entries{kNodeRecentCacheCapacity};  // guarded by mutex
};

class NodeState {
 public:
  std::shared_ptr<blockchain::ChainLock> chain_state;
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<network::PeerManager> peer_manager;
  std::shared_ptr<RecentCache> recent_cache = std::make_shared<RecentCache>();
  storage::DbWriterSender write_queue;
  vornic::EngineHandle engine;
  std::shared_ptr<ConsensusStore> consensus_store;
  std::shared_ptr<contract::ContractStore> contract_storage;
  // Set by smart sync while it runs; read by block intake.
  std::shared_ptr<std::atomic<bool>> sync_in_progress = std::make_shared<std::atomic<bool>>(false);
  ChainHeadSummary chain_head;
  std::shared_ptr<ShredExecutionAdapter> shred_adapter;
};

}  // namespace velta::node
