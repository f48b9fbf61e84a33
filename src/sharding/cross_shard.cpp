#include "sharding/cross_shard.hpp"

#include <chrono>
#include <limits>
#include <memory>

#include "crypto/blake3.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "util/saturating.hpp"

namespace velta::sharding {
namespace {

constexpr std::string_view kShardingLogTarget = "velta_blockchain::sharding";

ByteView cross_shard_text_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void cross_shard_put_le(crypto::Blake3Hasher& h, std::uint64_t v, int width) {
  std::uint8_t buf[8];
  for (int i = 0; i < width; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(ByteView(buf, static_cast<std::size_t>(width)));
}

}  // namespace

std::uint16_t shard_of(ByteView key, std::uint16_t shard_count) {
  Hash32 d = crypto::blake3(key);
  std::uint16_t v = static_cast<std::uint16_t>(d[0] | (d[1] << 8));
  return static_cast<std::uint16_t>(v % (shard_count == 0 ? 1 : shard_count));
}

std::uint16_t shard_of(std::string_view key, std::uint16_t shard_count) {
  return shard_of(cross_shard_text_bytes(key), shard_count);
}

std::pair<bool, std::uint16_t> cross_shard_pair(std::uint16_t shard_count, std::string_view from, std::string_view to) {
  std::uint16_t to_shard = shard_of(to, shard_count);
  return {shard_of(from, shard_count) != to_shard, to_shard};
}

std::string cross_shard_message_hash(const CrossShardMessage& msg) {
  crypto::Blake3Hasher h;
  h.update(cross_shard_text_bytes(kCrossShardMessageTag));
  cross_shard_put_le(h, msg.msg_id, 8);
  cross_shard_put_le(h, msg.sequence, 8);
  cross_shard_put_le(h, msg.from_shard, 2);
  cross_shard_put_le(h, msg.to_shard, 2);
  cross_shard_put_le(h, msg.created_at_slot, 8);
  cross_shard_put_le(h, msg.expires_at_slot, 8);
  h.update(cross_shard_text_bytes(msg.source_tx_hash));
  h.update(cross_shard_text_bytes(msg.source_state_root));
  if (msg.source_proof) {
    cross_shard_put_le(h, msg.source_proof->source_slot, 8);
    h.update(cross_shard_text_bytes(msg.source_proof->source_block_hash));
    h.update(cross_shard_text_bytes(msg.source_proof->source_tx_root));
    h.update(cross_shard_text_bytes(msg.source_proof->source_state_root));
  }
  auto payload = codec::compact_encode(msg.payload);
  if (payload) h.update(*payload);
  return util::hex_encode(h.finalize());
}

void ShardOutbox::push_outbox_message(CrossShardMessage msg) {
  msg.msg_id = next_msg_id_.fetch_add(1, std::memory_order_relaxed);
  if (msg.sequence == 0) {
    auto [it, inserted] = next_sequence_.try_emplace(msg.to_shard, 1);
    msg.sequence = it->second;
    it->second = util::saturating_add(it->second, 1);
  }
  msg.message_hash = cross_shard_message_hash(msg);
  if (capacity_ == 0) return;
  if (outgoing_.size() >= capacity_) {
    outgoing_.pop_front();
    ++dropped_;
    const std::uint64_t dropped = dropped_;
    util::throttled_log("cross_shard_outbox_full", std::chrono::seconds(30), [&](std::string_view suffix) {
      VLOG_WARN(kShardingLogTarget, "[CROSS-SHARD] outbox of shard {} full ({} messages): dropped the oldest, {} dropped so far{}",
                shard_id_, capacity_, dropped, suffix);
    });
  }
  outgoing_.push_back(std::move(msg));
}

CrossShardCoordinator::CrossShardCoordinator(std::uint16_t shard_count, std::size_t outbox_capacity)
    : shard_count_(shard_count == 0 ? 1 : shard_count) {
  for (std::uint16_t s = 0; s < shard_count; ++s) {
    outboxes_.emplace(s, std::make_unique<ShardOutbox>(s, outbox_capacity));
  }
}

ShardOutbox* CrossShardCoordinator::outbox(std::uint16_t shard) {
  auto it = outboxes_.find(shard);
  return it == outboxes_.end() ? nullptr : it->second.get();
}

const ShardOutbox* CrossShardCoordinator::outbox(std::uint16_t shard) const {
  auto it = outboxes_.find(shard);
  return it == outboxes_.end() ? nullptr : it->second.get();
}

bool CrossShardCoordinator::record_cross_shard_transfer(std::string_view from, std::string_view to,
                                                        std::uint64_t amount, std::uint64_t slot,
                                                        std::string_view state_root, std::string_view tx_hash) {
  std::uint16_t sf = shard_of(from, shard_count_);
  std::uint16_t st = shard_of(to, shard_count_);
  if (sf == st) return false;
  ShardOutbox* box = outbox(sf);
  if (box == nullptr) return false;
  CrossShardMessage msg;
  msg.from_shard = sf;
  msg.to_shard = st;
  msg.payload = cross_shard::TransferPayload{std::string(from), std::string(to), amount};
  msg.source_tx_hash = std::string(tx_hash);
  msg.created_at_slot = slot;
  msg.expires_at_slot = util::saturating_add(slot, kCrossShardMessageLifetimeSlots);
  msg.source_state_root = std::string(state_root);
  msg.status = cross_shard::Pending{};
  box->push_outbox_message(std::move(msg));
  return true;
}

}  // namespace velta::sharding
