#include "blockchain/state/chain_notifications.hpp"

#include <mutex>
#include <utility>

namespace velta::blockchain {
namespace {

struct NotificationHubCell {
  std::mutex mutex;
  ChainNotificationHub hub;
};

NotificationHubCell& notification_hub_cell() {
  static NotificationHubCell cell;
  return cell;
}

}  // namespace

void set_chain_notification_hub(ChainNotificationHub hub) {
  auto& cell = notification_hub_cell();
  std::lock_guard lock(cell.mutex);
  cell.hub = std::move(hub);
}

void publish_slot_notification(std::uint64_t slot, std::uint64_t parent, std::uint64_t root) {
  std::function<void(const SlotNotification&)> sink;
  {
    auto& cell = notification_hub_cell();
    std::lock_guard lock(cell.mutex);
    sink = cell.hub.slot;
  }
  if (sink) sink(SlotNotification{slot, parent, root});
}

void publish_block_notification(std::uint64_t slot, std::string block_hash, std::uint64_t parent_slot,
                                std::uint64_t transaction_count) {
  std::function<void(const BlockNotification&)> sink;
  {
    auto& cell = notification_hub_cell();
    std::lock_guard lock(cell.mutex);
    sink = cell.hub.block;
  }
  if (sink) sink(BlockNotification{slot, std::move(block_hash), parent_slot, transaction_count});
}

}  // namespace velta::blockchain
