#pragma once
// Consensus messages held back while no QUIC peer is reachable, and their flush once a
// connection has come up. The queue keeps the newest 10,000 messages.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "network/gossip_message.hpp"
#include "network/gossip_network.hpp"
#include "runtime/task.hpp"

namespace velta::network {

inline constexpr std::size_t kConsensusQueueCapacity = 10'000;
inline constexpr std::size_t kEnqueueLogCountsPruneAbove = 10'000;
inline constexpr std::uint64_t kEnqueueLogSlotHorizon = 1024;

// The slot a queued message is counted under: a vote's block index, a proposed block's slot, a
// shred's slot; 0 for other kinds.
std::uint64_t consensus_message_slot(const GossipMessageData& data);

// Enqueues per (slot, kind name), only to thin the enqueue log.
class EnqueueLogCounts {
 public:
  // Counts one enqueue and returns the count before it. Above 10,000 entries, first drops
  // the slots below current_slot - 1024.
  std::uint32_t note(std::uint64_t slot, std::string_view kind_name, std::uint64_t current_slot);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::string>, std::uint32_t, std::less<>> counts_;
};

EnqueueLogCounts& CONSENSUS_ENQUEUE_LOG_COUNTS();

// Appends a copy of `message` to the network's queue, evicting the oldest at capacity, and
// writes the thinned enqueue log.
runtime::Task<void> enqueue_consensus_message(GossipNetworkGDP& network, const GossipMessage& message);

// Takes every queued message and broadcasts the votes, shreds and proposed blocks again, one
// after another, in queue order; other kinds are dropped.
runtime::Task<void> flush_consensus_queue(std::shared_ptr<GossipNetworkGDP> network);
// The same on the installed gossip network.
runtime::Task<void> flush_consensus_queue();

}  // namespace velta::network
