#include "blockchain/store/store_handles.hpp"

#include "consensus/vote_actor.hpp"
#include "staking/stake_records.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/ledger.hpp"
#include "util/clock.hpp"
#include "util/fatal.hpp"

namespace velta::blockchain {

void LatestBlockRecord::record(Block block) {
  auto entry = std::make_shared<const LatestStoredBlock>(LatestStoredBlock{std::move(block), util::unix_millis()});
  std::lock_guard lock(mutex_);
  latest_ = std::move(entry);
}

std::shared_ptr<const LatestStoredBlock> LatestBlockRecord::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::shared_ptr<staking::StakingManager> staking_manager_handle() {
  const auto* manager = staking::GLOBAL_STAKING_MANAGER.get();
  return manager ? *manager : nullptr;
}

std::shared_ptr<storage::Store> ledger_db() {
  const auto* ledger = storage::ULTRA_LEDGER.get();
  if (ledger == nullptr || !*ledger || !(*ledger)->db) {
    util::fatal_error("LedgerDB", "Darid-Arozer not initialized! Call initialize_ultra_ledger() first.", 1);
  }
  return (*ledger)->db;
}

account::BalanceCache& account_balance_cache() { return account::ACCOUNT_BALANCE_CACHE(); }

account::AccountMap& account_store_map() { return account::ACCOUNTS(); }

void publish_latest_block(const Block& block) {
  if (const auto* record = LATEST_BLOCK_RECORD.get(); record != nullptr && *record) (*record)->record(block);
}

void send_to_post_commit_queue(PostCommitItem item) {
  const auto* queue = POST_COMMIT_QUEUE.get();
  if (queue == nullptr || !*queue) return;
  (void)(*queue)->try_send(std::move(item));
}

void cm_add_block(std::string block_hash, std::string parent_hash, std::uint64_t slot) {
  consensus::consensus_registry().deliver_add_block(std::move(block_hash), std::move(parent_hash), slot);
}

}  // namespace velta::blockchain
