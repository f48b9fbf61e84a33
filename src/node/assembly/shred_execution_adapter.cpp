#include "node/assembly/shred_execution_adapter.hpp"

#include "runtime/task_group.hpp"

namespace velta::node {
namespace {

// Drains the queue until it closes; executing a rebuilt block is not wired yet.
runtime::Task<void> shred_adapter_worker(std::shared_ptr<runtime::Channel<blockchain::Block>> queue) {
  for (;;) {
    auto next = co_await queue->recv();
    if (!next) co_return;
  }
}

}  // namespace

ShredExecutionAdapter::ShredExecutionAdapter(std::shared_ptr<storage::Database> database,
                                             std::shared_ptr<blockchain::ChainLock> chain,
                                             std::shared_ptr<contract::ContractStore> contracts,
                                             std::size_t queue_capacity)
    : database_(std::move(database)),
      chain_(std::move(chain)),
      contracts_(std::move(contracts)),
      queue_(std::make_shared<runtime::Channel<blockchain::Block>>(queue_capacity)) {}

ShredExecutionAdapter::~ShredExecutionAdapter() { queue_->close(); }

Result<std::shared_ptr<ShredExecutionAdapter>> ShredExecutionAdapter::create(
    std::shared_ptr<storage::Database> database, std::shared_ptr<blockchain::ChainLock> chain,
    std::shared_ptr<contract::ContractStore> contracts, std::size_t queue_capacity, runtime::TaskGroup& tasks) {
  if (queue_capacity == 0) return Err(std::string("mpsc bounded channel requires buffer > 0"));
  std::shared_ptr<ShredExecutionAdapter> adapter(
      new ShredExecutionAdapter(std::move(database), std::move(chain), std::move(contracts), queue_capacity));
  (void)tasks.try_spawn(shred_adapter_worker(adapter->queue_));
  return adapter;
}

}  // namespace velta::node
