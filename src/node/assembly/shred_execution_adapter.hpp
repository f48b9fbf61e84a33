#pragma once
// The execution side of the shred intake: blocks rebuilt from shreds queue here for
// execution. STAND-IN: the queue and its worker exist, but nothing feeds the queue yet, so the
// worker stays idle until the queue closes.
#include <cstddef>
#include <memory>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/channel.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Database;
}
namespace velta::contract {
class ContractStore;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::node {

inline constexpr std::size_t kShredExecutionQueueCapacity = 8;

class ShredExecutionAdapter {
 public:
  // Error: "mpsc bounded channel requires buffer > 0" for a capacity of 0. The worker runs in
  // `tasks` until the adapter's queue closes.
  static Result<std::shared_ptr<ShredExecutionAdapter>> create(std::shared_ptr<storage::Database> database,
                                                               std::shared_ptr<blockchain::ChainLock> chain,
                                                               std::shared_ptr<contract::ContractStore> contracts,
                                                               std::size_t queue_capacity, runtime::TaskGroup& tasks);
  ~ShredExecutionAdapter();

  std::size_t queue_capacity() const { return queue_->capacity(); }

 private:
  ShredExecutionAdapter(std::shared_ptr<storage::Database> database, std::shared_ptr<blockchain::ChainLock> chain,
                        std::shared_ptr<contract::ContractStore> contracts, std::size_t queue_capacity);

  std::shared_ptr<storage::Database> database_;
  std::shared_ptr<blockchain::ChainLock> chain_;
  std::shared_ptr<contract::ContractStore> contracts_;
  std::shared_ptr<runtime::Channel<blockchain::Block>> queue_;
};

}  // namespace velta::node
