#include "sync/quorum_checkpoint.hpp"

#include <chrono>
#include <vector>

#include "blockchain/state/canonical_walk.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

constexpr std::string_view kQuorumCheckpointTarget = "velta_blockchain::sync::auto_sync";

runtime::Task<bool> checkpoint_on_canonical_path(std::shared_ptr<blockchain::ChainLock> chain,
                                                 std::shared_ptr<const storage::Database> database, std::string hash) {
  std::vector<blockchain::Block> window;
  {
    auto guard = co_await chain->read();
    window = blockchain::chain_lineage_copy(*guard);
  }
  auto walk = blockchain::canonical_hash_set(std::nullopt, window, database, 0);
  auto hashes = co_await std::move(walk);
  co_return hashes.contains(hash);
}

}  // namespace

runtime::Task<bool> local_chain_contains_checkpoint(std::shared_ptr<blockchain::ChainLock> chain,
                                                    std::shared_ptr<const storage::Database> database,
                                                    std::uint64_t slot, std::string hash) {
  using namespace std::chrono_literals;
  if (!chain) co_return false;
  auto check = checkpoint_on_canonical_path(chain, database, hash);
  auto answer = co_await runtime::with_timeout(std::move(check), 5s);
  if (answer) co_return *answer;
  VLOG_WARN(kQuorumCheckpointTarget,
            "[QUORUM RESTORE] Timed out checking local canonical checkpoint {}:{}; continuing to snapshot recovery",
            slot, hash);
  co_return false;
}

}  // namespace velta::sync
