#include "vornic/engine/chain_tip_snapshot.hpp"

#include <atomic>

#include "blockchain/state/chain_helpers.hpp"
#include "util/clock.hpp"

namespace velta::vornic {
namespace {

using TipHolder = std::atomic<std::shared_ptr<const ChainTipSnapshot>>;

std::atomic<TipHolder*>& tip_holder_cell() {
  static std::atomic<TipHolder*> cell{nullptr};
  return cell;
}

TipHolder& tip_holder_storage() {
  static TipHolder holder;
  return holder;
}

std::shared_ptr<const ChainTipSnapshot> tip_build(const blockchain::Blockchain& chain) {
  auto snap = std::make_shared<ChainTipSnapshot>();
  snap->latest_block_hash = chain.latest_block_hash;
  snap->block_height = blockchain::latest_block_index(chain);
  snap->current_slot = chain.current_slot;
  snap->finalized_slot = chain.finalized_slot;
  snap->highest_block_slot = blockchain::HIGHEST_BLOCK_SLOT.load();
  snap->published_at_ms = util::unix_millis();
  return snap;
}

void tip_publish(const blockchain::Blockchain& chain) {
  TipHolder* holder = tip_holder_cell().load(std::memory_order_acquire);
  if (holder == nullptr) return;
  holder->exchange(tip_build(chain));
}

}  // namespace

void init_chain_tip_snapshot(const blockchain::ChainReadGuard& chain) {
  TipHolder& holder = tip_holder_storage();
  holder.store(tip_build(*chain));
  tip_holder_cell().store(&holder, std::memory_order_release);
}

void publish_chain_tip_snapshot(const blockchain::ChainReadGuard& chain) { tip_publish(*chain); }
void publish_chain_tip_snapshot(const blockchain::ChainWriteGuard& chain) { tip_publish(*chain); }

std::shared_ptr<const ChainTipSnapshot> chain_tip_snapshot() {
  TipHolder* holder = tip_holder_cell().load(std::memory_order_acquire);
  return holder == nullptr ? nullptr : holder->load();
}

namespace testing {
void reset_chain_tip_snapshot_holder() {
  tip_holder_cell().store(nullptr, std::memory_order_release);
  tip_holder_storage().store(nullptr);
}
}  // namespace testing

}  // namespace velta::vornic
