#pragma once
// The finalized-slot commit pipeline: one long-lived task that walks the slots between the
// committed cursor and consensus finality in order and commits each finalized block durably.
#include <memory>

#include "blockchain/state/chain_state.hpp"

namespace velta::storage {
class Database;
}
namespace velta::contract {
class ContractStore;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::transaction {

// What node assembly hands the pipeline: the chain state, the main database and the contract store.
struct NodeHandle {
  std::shared_ptr<blockchain::ChainLock> chain;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<contract::ContractStore> contracts;
};

// Starts commit_pipeline_task in `tasks` and returns at once.
void spawn_commit_pipeline(NodeHandle node, runtime::TaskGroup& tasks);

}  // namespace velta::transaction
