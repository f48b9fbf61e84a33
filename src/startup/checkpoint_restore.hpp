#pragma once
// The start-up restore of the last finalized checkpoint: first the database's (the finalized
// cursor with its stored hash, else the highest entry of finalized_hashes), offered only at or
// below the chain tip; then the cached checkpoint file, offered only when it is newer than
// every finalized slot the node holds and recorded by a trusted source. Both always run;
// every refusal is a warning.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/checkpoint_cache.hpp"

namespace velta::storage {
class Database;
}
namespace velta::blockchain {
class Blockchain;
}
namespace velta::runtime {
template <class T>
class RwLock;
}
namespace velta::node {
struct NodeConfig;
}

namespace velta::startup {

// The finalized slots the node holds when the cache is considered.
struct HeldFinalizedSlots {
  std::uint64_t bft = 0;
  std::uint64_t chain = 0;
  std::uint64_t consensus = 0;
};

// Where the restore reads and publishes; the node binds them to its database, chain state,
// engine and consensus manager, tests to tables.
struct CheckpointRestoreSources {
  std::function<runtime::Task<std::uint64_t>()> chain_tip_slot;
  std::function<Result<std::optional<std::uint64_t>>()> finalized_cursor;
  std::function<Result<std::optional<std::string>>(std::uint64_t slot)> finalized_hash;
  std::function<Result<std::optional<std::pair<std::uint64_t, std::string>>>()> highest_finalized_hash;
  std::function<std::optional<vornic::RecoveryCheckpoint>()> cached_checkpoint;
  std::function<runtime::Task<HeldFinalizedSlots>()> held_finalized_slots;
  // Publishes (hash, source, slot, metadata_only); the error text on refusal.
  std::function<runtime::Task<Status>(std::string hash, std::string source, std::uint64_t slot, bool metadata_only)>
      publish;
};

// Whether a cached checkpoint's recorded source is trusted (compared in lower case).
bool trusted_cache_source(std::string_view source);
// Whether a trusted cached checkpoint is restored as metadata only.
bool cache_restore_metadata_only(std::string_view source);
// The label a cached checkpoint is restored under ("startup-cache-restore:{source}" unless
// the source already carries that prefix).
std::string cache_restore_label(std::string_view source);

// Takes the sources by value: the restore runs after the caller's full expression ends.
runtime::Task<void> restore_startup_finality_checkpoint(CheckpointRestoreSources sources);

// The sources over the node's database, chain state and configuration; the engine and the
// consensus manager are the process-wide ones (0 while absent).
CheckpointRestoreSources node_checkpoint_sources(std::shared_ptr<storage::Database> db,
                                                 std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain,
                                                 const node::NodeConfig& config);

}  // namespace velta::startup
