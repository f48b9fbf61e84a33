#include "blockchain/store/produced_block_results.hpp"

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
