#include "network/consensus_queue.hpp"

#include <vector>

#include <boost/asio/this_coro.hpp>

#include "network/gossip_broadcast.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_kinds.hpp"
#include "network/singletons.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::network {

std::uint64_t consensus_message_slot(const GossipMessageData& data) {
  if (const auto* vote = std::get_if<gossip::Vote>(&data)) return vote->vote.block_index;
  if (const auto* block = std::get_if<gossip::ProposedBlock>(&data)) return block->block.slot;
  if (const auto* shred = std::get_if<gossip::ShredData>(&data)) return shred->shred.slot;
  return 0;
}

std::uint32_t EnqueueLogCounts::note(std::uint64_t slot, std::string_view kind_name, std::uint64_t current_slot) {
  std::lock_guard lock(mutex_);
  if (counts_.size() > kEnqueueLogCountsPruneAbove) {
    const std::uint64_t floor = current_slot >= kEnqueueLogSlotHorizon ? current_slot - kEnqueueLogSlotHorizon : 0;
    std::erase_if(counts_, [floor](const auto& kv) { return kv.first.first < floor; });
  }
  auto [it, inserted] = counts_.try_emplace({slot, std::string(kind_name)}, 0);
  const std::uint32_t previous = it->second;
  it->second = previous + 1;
  return previous;
}

std::size_t EnqueueLogCounts::size() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

EnqueueLogCounts& CONSENSUS_ENQUEUE_LOG_COUNTS() {
  static EnqueueLogCounts counts;
  return counts;
}

runtime::Task<void> enqueue_consensus_message(GossipNetworkGDP& network, const GossipMessage& message) {
  const std::string_view kind = message_kind_name(message.data);
  auto locking = network.consensus_queue->write();
  auto queue = co_await std::move(locking);
  while (queue->size() >= kConsensusQueueCapacity) {
    auto evicted = std::move(queue->front());
    queue->pop_front();
    VLOG_WARN(kNetworkLogTarget, "[QUEUE LIMIT] Consensus queue full ({}), evicted oldest message: {}",
              kConsensusQueueCapacity, message_kind_name(evicted->data));
  }
  queue->push_back(std::make_shared<const GossipMessage>(message));
  const std::size_t length = queue->size();
  const std::uint64_t slot = consensus_message_slot(message.data);
  const std::uint32_t previous = CONSENSUS_ENQUEUE_LOG_COUNTS().note(slot, kind, read_current_slot());
  const std::uint32_t count = previous + 1;
  if (previous == 0) {
    VLOG_WARN(kNetworkLogTarget, "No QUIC peers; enqueued consensus payload '{}' (queue size: {}, slot={})", kind,
              length, slot);
  } else if (count % 8 == 0) {
    VLOG_WARN(kNetworkLogTarget, "No QUIC peers; +{} '{}' enqueues suppressed for slot {} (queue size: {})", previous,
              kind, slot, length);
  } else {
    VLOG_TRACE(kNetworkLogTarget, "(suppressed) No QUIC peers; '{}' enqueue count={} slot={}", kind, count, slot);
  }
}

runtime::Task<void> flush_consensus_queue(std::shared_ptr<GossipNetworkGDP> network) {
  if (!network) co_return;
  std::vector<std::shared_ptr<const GossipMessage>> taken;
  {
    auto locking = network->consensus_queue->write();
    auto queue = co_await std::move(locking);
    taken.assign(std::make_move_iterator(queue->begin()), std::make_move_iterator(queue->end()));
    queue->clear();
  }
  if (taken.empty()) co_return;
  VLOG_INFO(kNetworkLogTarget, "Flushing {} queued consensus messages", taken.size());
  // A flush follows a new connection, which the cached targets do not hold yet.
  mark_target_cache_stale(*network->target_cache, runtime::now(co_await boost::asio::this_coro::executor));
  for (const auto& message : taken) {
    if (!kinds::kQueued[message->data.index()]) continue;
    auto sending = broadcast_gossip(network, *message);
    auto sent = co_await std::move(sending);
    if (!sent) {
      VLOG_WARN(kNetworkLogTarget, "Failed to flush queued consensus message '{}': {}", message_kind_name(message->data),
                sent.error().to_string());
    }
  }
}

runtime::Task<void> flush_consensus_queue() {
  auto flushing = flush_consensus_queue(try_get_gossip_network());
  co_await std::move(flushing);
}

}  // namespace velta::network
