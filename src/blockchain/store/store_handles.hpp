#pragma once
// The block store's reach to process-wide services that start-up creates. Each operation
// returns the service, creates it on first use, or forwards one value to it; a service that
// was never created gives none or drops the value, except the ledger database, whose absence
// ends the process. Any task may call them; none blocks except cm_add_block, which waits until
// the vote actor has taken the command.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account/account_caches.hpp"
#include "blockchain/block.hpp"
#include "runtime/channel.hpp"
#include "util/set_once.hpp"

namespace velta::staking {
class StakingManager;
}
namespace velta::storage {
class Store;
}

namespace velta::blockchain {

// The last stored block and the Unix milliseconds at which it was recorded; replaced as a whole.
struct LatestStoredBlock {
  Block block;
  std::uint64_t recorded_at_ms = 0;
};
class LatestBlockRecord {
 public:
  void record(Block block);
  std::shared_ptr<const LatestStoredBlock> latest() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LatestStoredBlock> latest_;
};
inline util::SetOnce<std::shared_ptr<LatestBlockRecord>> LATEST_BLOCK_RECORD{"LATEST_BLOCK_RECORD"};

// One owned value of the store for the post-commit consumer: a list or a text.
using PostCommitItem = std::variant<std::vector<std::string>, std::string>;
using PostCommitQueue = runtime::Channel<PostCommitItem>;  // unbounded
inline util::SetOnce<std::shared_ptr<PostCommitQueue>> POST_COMMIT_QUEUE{"POST_COMMIT_QUEUE"};

// The global staking manager, or null.
std::shared_ptr<staking::StakingManager> staking_manager_handle();
// The ledger object's database; ends the process (context "LedgerDB", code 1) when the ledger
// object was never initialised.
std::shared_ptr<storage::Store> ledger_db();
account::BalanceCache& account_balance_cache();
account::AccountMap& account_store_map();
// Records the block in LATEST_BLOCK_RECORD with the current time; nothing without one.
void publish_latest_block(const Block& block);
// Queues the value without waiting; dropped without a queue.
void send_to_post_commit_queue(PostCommitItem item);
// The "add_block" command to the consensus manager's vote actor; dropped without an actor.
void cm_add_block(std::string block_hash, std::string parent_hash, std::uint64_t slot);

}  // namespace velta::blockchain
