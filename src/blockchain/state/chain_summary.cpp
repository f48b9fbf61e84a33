#include "blockchain/state/chain_summary.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "blockchain/state/summary_hook.hpp"
#include "transaction/canonical.hpp"

namespace velta::blockchain {
namespace {

struct PublishedSummaryCell {
  std::shared_mutex mutex;
  ChainSummary summary;
};

PublishedSummaryCell& published_summary_cell() {
  static PublishedSummaryCell cell;
  return cell;
}

TxSummary summarize_tx(const transaction::Transaction& tx) {
  return TxSummary{tx.amount, tx.signature, tx.from, tx.to, transaction::canonical_tx_hash(tx), tx.fee, tx.timestamp};
}

std::uint64_t summary_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The transaction summaries of the blocks the published summary holds, by block hash: a block
// that stays in the window is summarized once, not at every publication.
std::unordered_map<std::string, TxSummaries> published_tx_summaries() {
  auto& cell = published_summary_cell();
  std::shared_lock lock(cell.mutex);
  std::unordered_map<std::string, TxSummaries> out;
  out.reserve(cell.summary.recent_blocks.size());
  for (const auto& b : cell.summary.recent_blocks) out.emplace(b.hash, b.transactions);
  return out;
}

// A block whose transactions the window released keeps the summaries it had when it held them.
TxSummaries summarize_block_transactions(const Block& b, std::size_t tx_count,
                                         const std::unordered_map<std::string, TxSummaries>& known) {
  if (auto it = known.find(b.hash); it != known.end() && it->second->size() == tx_count) {
    return it->second;
  }
  auto list = std::make_shared<std::vector<TxSummary>>();
  list->reserve(b.transactions.size());
  for (const auto& tx : b.transactions) list->push_back(summarize_tx(tx));
  return list;
}

ChainSummary compute_chain_summary(const Blockchain& chain, std::string latest_hash) {
  ChainSummary s;
  const auto known = published_tx_summaries();
  for (const auto& [key, amount] : chain.balances) {
    s.balance_total += amount;
    ++s.account_count;
    if (amount != 0) ++s.funded_account_count;
  }
  s.balance_total_again = s.balance_total;
  s.total_supply = chain.total_supply;
  s.current_slot = chain.current_slot;
  s.finalized_slot = chain.finalized_slot;
  s.window_length = chain.chain.size();
  s.processed_transactions = chain.processed_transactions;
  std::uint64_t window_max = 0;
  const std::size_t first_recent = chain.chain.size() > kSummaryRecentBlocks ? chain.chain.size() - kSummaryRecentBlocks : 0;
  s.recent_blocks.reserve(chain.chain.size() - first_recent);
  for (std::size_t i = 0; i < chain.chain.size(); ++i) {
    const Block& b = chain.chain[i];
    window_max = std::max(window_max, b.index);
    const std::size_t tx_count = chain.transaction_count(b);
    s.transaction_count += tx_count;
    if (tx_count != 0) ++s.non_empty_block_count;
    if (i < first_recent) continue;
    s.recent_blocks.push_back(BlockSummary{b.hash, b.previous_hash, b.leader_pubkey,
                                           summarize_block_transactions(b, tx_count, known), b.index, b.slot,
                                           b.timestamp, tx_count, is_materialized(b)});
  }
  for (auto it = s.recent_blocks.rbegin();
       it != s.recent_blocks.rend() && s.recent_transactions.size() < kSummaryRecentTransactions; ++it) {
    for (const auto& tx : *it->transactions) {
      if (s.recent_transactions.size() == kSummaryRecentTransactions) break;
      s.recent_transactions.push_back(tx);
    }
  }
  // Blocks older than the newest 512 still count when the recent ones hold fewer than 50.
  for (std::size_t i = first_recent; i-- > 0 && s.recent_transactions.size() < kSummaryRecentTransactions;) {
    for (const auto& tx : chain.chain[i].transactions) {
      if (s.recent_transactions.size() == kSummaryRecentTransactions) break;
      s.recent_transactions.push_back(summarize_tx(tx));
    }
  }
  s.height = std::max({chain.highest_index, chain.largest_indexed(), window_max});
  if (!chain.chain.empty()) {
    s.tip_slot = chain.chain.back().slot;
    s.first_timestamp = chain.chain.front().timestamp;
    s.first_hash = chain.chain.front().hash;
  }
  s.published_at_ms = summary_now_ms();
  s.latest_hash = std::move(latest_hash);
  return s;
}

void publish_computed_chain_summary(const Blockchain& chain, std::string latest_hash) {
  ChainSummary summary = compute_chain_summary(chain, std::move(latest_hash));
  HIGHEST_BLOCK_INDEX.store(summary.height);
  notify_chain_summary_published(summary.height);
  auto& cell = published_summary_cell();
  std::unique_lock lock(cell.mutex);
  std::swap(cell.summary, summary);
  lock.unlock();
}

}  // namespace

void publish_chain_summary(const ChainReadGuard& chain) { publish_computed_chain_summary(*chain, get_latest_hash(chain)); }
void publish_chain_summary(const ChainWriteGuard& chain) { publish_computed_chain_summary(*chain, get_latest_hash(chain)); }

ChainSummary read_chain_summary() {
  auto& cell = published_summary_cell();
  std::shared_lock lock(cell.mutex);
  return cell.summary;
}

}  // namespace velta::blockchain
