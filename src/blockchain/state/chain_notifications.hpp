#pragma once
// STAND-IN for the WebSocket subscription hub: the chain publishes a slot and a block
// notification for every appended block. Until a hub is installed they are dropped silently.
#include <cstdint>
#include <functional>
#include <string>

namespace velta::blockchain {

struct SlotNotification {
  std::uint64_t slot = 0;
  std::uint64_t parent = 0;
  std::uint64_t root = 0;
  bool operator==(const SlotNotification&) const = default;
};

struct BlockNotification {
  std::uint64_t slot = 0;
  std::string block_hash;
  std::uint64_t parent_slot = 0;
  std::uint64_t transaction_count = 0;
  bool operator==(const BlockNotification&) const = default;
};

struct ChainNotificationHub {
  std::function<void(const SlotNotification&)> slot;
  std::function<void(const BlockNotification&)> block;
};

// Installs the hub (empty members: nothing is published); not while inserts run.
void set_chain_notification_hub(ChainNotificationHub hub);

void publish_slot_notification(std::uint64_t slot, std::uint64_t parent, std::uint64_t root);
void publish_block_notification(std::uint64_t slot, std::string block_hash, std::uint64_t parent_slot,
                                std::uint64_t transaction_count);

}  // namespace velta::blockchain
