#include "blockchain/store/produced_block_results.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace velta::blockchain {
namespace {

struct ProducedBlockResults {
  std::mutex mutex;
  std::unordered_map<std::string, BlockApplyResult> by_hash;
  std::deque<std::string> order;  // insertion order; may name hashes already taken
};

ProducedBlockResults& produced_results() {
  static ProducedBlockResults results;
  return results;
}

}  // namespace

void insert_produced_block_result(const std::string& block_hash, BlockApplyResult result) {
  auto& results = produced_results();
  std::lock_guard lock(results.mutex);
  auto [it, inserted] = results.by_hash.insert_or_assign(block_hash, std::move(result));
  if (inserted) results.order.push_back(block_hash);
  while (results.by_hash.size() > kProducedBlockResultsCapacity && !results.order.empty()) {
    results.by_hash.erase(results.order.front());
    results.order.pop_front();
  }
  // Hashes taken earlier linger in `order`; drop them once they outnumber the live entries.
  if (results.order.size() > 2 * kProducedBlockResultsCapacity) {
    std::deque<std::string> live;
    for (auto& hash : results.order) {
      if (results.by_hash.contains(hash)) live.push_back(std::move(hash));
    }
    results.order = std::move(live);
  }
}

std::optional<BlockApplyResult> take_produced_block_result(const Block& block) {
  auto& results = produced_results();
  std::lock_guard lock(results.mutex);
  auto it = results.by_hash.find(block.hash);
  if (it == results.by_hash.end()) return std::nullopt;
  BlockApplyResult taken = std::move(it->second);
  results.by_hash.erase(it);
  return taken;
}

bool produced_result_matches(const Block& block, const BlockApplyResult& result) {
  if (!block.state_root || *block.state_root != result.state_root) return false;
  if (block.tx_root != result.tx_root) return false;
  using transaction::TransactionType;
  return std::all_of(block.transactions.begin(), block.transactions.end(), [](const auto& tx) {
    return tx.transaction_type == TransactionType::Transfer || tx.transaction_type == TransactionType::Vote ||
           tx.transaction_type == TransactionType::EvmTransfer;
  });
}

std::size_t produced_block_results_size() {
  auto& results = produced_results();
  std::lock_guard lock(results.mutex);
  return results.by_hash.size();
}

void clear_produced_block_results() {
  auto& results = produced_results();
  std::lock_guard lock(results.mutex);
  results.by_hash.clear();
  results.order.clear();
}

}  // namespace velta::blockchain
