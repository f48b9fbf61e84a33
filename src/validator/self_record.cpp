#include "validator/self_record.hpp"

#include "network/gossip_broadcast.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"

namespace velta::validator {

namespace {

void self_record_put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

const ValidatorInfo* self_record_find(const std::vector<ValidatorInfo>& list, const ValidatorKey& key) {
  for (const auto& v : list) {
    if (v.public_key == key) return &v;
  }
  return nullptr;
}

}  // namespace

Bytes self_record_message(const ValidatorKey& key, std::uint64_t stake, bool online, std::uint64_t timestamp_ms,
                          std::uint64_t epoch) {
  Bytes out(key.begin(), key.end());
  self_record_put_u64(out, stake);
  out.push_back(online ? 1 : 0);
  self_record_put_u64(out, timestamp_ms);
  self_record_put_u64(out, epoch);
  return out;
}

runtime::Task<void> broadcast_self_record(ValidatorSetManager& manager, bool force, const crypto::Ed25519KeyPair& key,
                                          std::string sender, const GossipSend& send) {
  const std::uint64_t now = util::unix_millis();
  const std::uint64_t last = manager.last_self_record_broadcast_ms.load(std::memory_order_relaxed);
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (!force && elapsed < kSelfRecordIntervalMs) co_return;

  std::optional<SelfRecord> first;
  {
    auto set = co_await manager.cached_set->read();
    if (const auto* own = self_record_find(set->validators, key.public_key)) {
      first = SelfRecord{own->stake, own->is_online, set->epoch};
    }
  }
  if (!first) {
    VLOG_WARN(kLogTarget, "DEBUG: Did NOT find myself in validator set. PK: {}", util::base58_encode(key.public_key));
    co_return;
  }
  VLOG_DEBUG(kLogTarget, "DEBUG: Found myself in validator set. Broadcasting record.");
  SelfRecord sent{0, true, 0};
  {
    auto set = co_await manager.cached_set->read();
    if (const auto* own = self_record_find(set->validators, key.public_key)) {
      sent.stake = own->stake;
      sent.is_online = own->is_online;
    }
    sent.epoch = set->epoch;
  }
  const std::uint64_t timestamp = util::unix_millis();
  VLOG_DEBUG(kLogTarget, "DEBUG: broadcast_self_record entered. Stake: {}, Online: {}, Epoch: {}", sent.stake,
            sent.is_online, sent.epoch);
  const auto signature = crypto::ed25519_sign(key, self_record_message(key.public_key, sent.stake, sent.is_online,
                                                                       timestamp, sent.epoch));
  network::gossip::ValidatorRecord record{util::base58_encode(key.public_key), sent.stake, sent.is_online, timestamp,
                                          sent.epoch, util::base58_encode(signature)};
  auto message = network::new_gossip_message(std::move(sender), network::GossipMessageData(std::move(record)));
  VLOG_DEBUG(kLogTarget, "DEBUG: broadcast_self_record sending message to gossip network.");
  auto result = co_await send(std::move(message));
  // A validator without peers (a lone devnet validator) has nobody to tell: not a fault.
  if (!result && result.error().kind == network::GossipErrorKind::NoPeersAvailable) {
    VLOG_DEBUG(kLogTarget, "Failed to broadcast self ValidatorRecord: {}", result.error().to_string());
  } else if (!result) {
    VLOG_WARN(kLogTarget, "Failed to broadcast self ValidatorRecord: {}", result.error().to_string());
  }
  manager.last_self_record_broadcast_ms.store(now, std::memory_order_relaxed);
  auto stored = co_await manager.last_self_record->write();
  *stored = first;
}

runtime::Task<void> broadcast_self_record(ValidatorSetManager& manager, bool force) {
  const auto key = node::clone_node_keypair();
  const GossipSend send = [](network::GossipMessage message) { return network::broadcast_gossip(std::move(message)); };
  co_await broadcast_self_record(manager, force, key, node::get_node_id(), send);
}

}  // namespace velta::validator
