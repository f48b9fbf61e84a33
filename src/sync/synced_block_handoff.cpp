#include "sync/synced_block_handoff.hpp"

#include <chrono>

#include "blockchain/store/orphan_collector.hpp"
#include "runtime/sync.hpp"
#include "util/log.hpp"
#include "vornic/engine/proposal_import.hpp"

namespace velta::sync {
namespace {
constexpr std::string_view kHandoffLogTarget = "velta_blockchain::sync::auto_sync";
}  // namespace

runtime::Task<void> hand_off_synced_block(blockchain::Block block, vornic::EngineHandle engine) {
  using namespace std::chrono_literals;
  if (!engine) co_return;
  const std::uint64_t index = block.index;
  const std::uint64_t slot = block.slot;
  auto guard = co_await engine->try_read_for(2s);
  if (!guard) {
    VLOG_WARN(kHandoffLogTarget, "[SYNC→BFT] BFT read lock timeout (2s) for synced block slot {}", slot);
    co_return;
  }
  vornic::ImportOptions options;
  // The engine's import runs under the read lock; it guards its own mutable parts.
  auto import = vornic::import_proposal(const_cast<vornic::VornicBft&>(**guard), std::move(block), std::move(options));
  Status imported = co_await std::move(import);
  if (imported) {
    VLOG_INFO(kHandoffLogTarget, "[SYNC→BFT] import_proposal + vote triggered for synced block {} (slot {})", index, slot);
  } else {
    VLOG_DEBUG(kHandoffLogTarget, "[SYNC→BFT] import_proposal for slot {} already present or error: {}", slot,
               imported.error());
  }
}

runtime::Task<void> request_parent_task(std::string parent_hash) {
  auto request = blockchain::request_missing_parent(std::move(parent_hash));
  co_await std::move(request);
}

}  // namespace velta::sync
