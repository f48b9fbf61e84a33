#include "blockchain/block_tx_dedup.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

#include "blockchain/log_target.hpp"
#include "transaction/canonical.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

std::size_t dedup_block_transactions(std::uint64_t slot, std::vector<transaction::Transaction>& transactions) {
  if (transactions.size() < 2) return 0;
  std::unordered_set<std::string> seen;
  seen.reserve(transactions.size());
  std::string sample;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    std::string id = transaction::canonical_tx_hash(transactions[i]);
    if (!seen.insert(id).second) {
      if (sample.empty()) sample = std::move(id);
      continue;
    }
    if (kept != i) transactions[kept] = std::move(transactions[i]);
    ++kept;
  }
  const std::size_t removed = transactions.size() - kept;
  transactions.resize(kept);
  if (removed > 0) {
    VLOG_WARN(kChainLogTarget,
              "[BLOCK TX DEDUP] Slot {}: pruned {} duplicate tx(s) before tx_root/state_root calculation (sample={})",
              slot, removed, sample.empty() ? std::string_view("unknown") : std::string_view(sample).substr(0, 16));
  }
  return removed;
}

}  // namespace velta::blockchain
