#include "network/gossip_dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "metrics/metrics.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_dedup.hpp"
#include "network/gossip_egress.hpp"
#include "network/gossip_text.hpp"
#include "network/inbound_validator_rules.hpp"
#include "network/peer_manager.hpp"
#include "network/private_ranges.hpp"
#include "network/socket_addr_asio.hpp"
#include "network/udp_peer_registration.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kLog = kGossipDispatchLog;

bool dispatch_ip_public(const IpAddr& ip) { return is_publicly_routable(to_asio_address(ip)); }

std::shared_ptr<GossipDispatcher>& dispatch_installed_slot() {
  static std::shared_ptr<GossipDispatcher> slot;
  return slot;
}
// Runs `task`, a coroutine of the dispatcher, while holding the dispatcher.
runtime::Task<void> dispatch_holding(std::shared_ptr<const GossipDispatcher> self, runtime::Task<void> task) {
  (void)self;
  co_await std::move(task);
}

std::mutex& dispatch_installed_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

bool is_inbound_consensus_kind(std::size_t kind) {
  switch (kind) {
    case 11: case 12: case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25:
    case 26: case 29: case 30: case 31: case 32: case 34: case 35: case 36: case 37: case 38: case 39:
      return true;
    default:
      return false;
  }
}

bool is_block_payload_kind(std::size_t kind) { return kind == 25 || kind == 34 || kind == 35 || kind == 36; }

IpAddr routable_ip_or(std::string_view text, const IpAddr& fallback) {
  const auto ip = IpAddr::parse(text);
  if (!ip) return fallback;
  if (ip->is_v4()) {
    const auto b = ip->v4_bytes();
    if (b[0] == 127 || b == IpAddr::V4Bytes{0, 0, 0, 0}) return fallback;
    return *ip;
  }
  const auto b = ip->v6_bytes();
  IpAddr::V6Bytes loopback{};
  loopback[15] = 1;
  if (b == IpAddr::V6Bytes{} || b == loopback) return fallback;
  return *ip;
}

void install_gossip_dispatcher(std::shared_ptr<GossipDispatcher> dispatcher) {
  std::lock_guard lock(dispatch_installed_mutex());
  dispatch_installed_slot() = std::move(dispatcher);
}

std::shared_ptr<GossipDispatcher> installed_gossip_dispatcher() {
  std::lock_guard lock(dispatch_installed_mutex());
  return dispatch_installed_slot();
}

GossipDispatcher::GossipDispatcher(GossipDispatchServices services) : services_(std::move(services)) {}

bool GossipDispatcher::spawn(runtime::Task<void> task) const {
  return services_.spawn && services_.spawn(dispatch_holding(shared_from_this(), std::move(task)));
}

std::chrono::steady_clock::time_point GossipDispatcher::now() const {
  return services_.clock ? services_.clock() : std::chrono::steady_clock::now();
}

IpQosTable& GossipDispatcher::qos() const { return services_.qos ? *services_.qos : ip_qos_table(); }

std::uint64_t GossipDispatcher::min_stake() const {
  return services_.min_stake ? services_.min_stake() : staking::min_validator_stake();
}

runtime::Task<Result<void, GossipError>> GossipDispatcher::send(GossipMessage message) const {
  if (!services_.broadcast) co_return Err(GossipError::no_peers_available());
  co_return co_await services_.broadcast(std::move(message));
}

runtime::Task<Status> GossipDispatcher::intake(blockchain::Block block, std::string sender) const {
  if (!services_.handle_proposed_block) co_return Err(std::string("proposed-block intake is not available"));
  co_return co_await services_.handle_proposed_block(std::move(block), std::move(sender));
}

runtime::Task<bool> GossipDispatcher::consensus_staked() const {
  if (!services_.has_consensus_stake) co_return false;
  co_return co_await services_.has_consensus_stake();
}

runtime::Task<void> GossipDispatcher::handle_gossip_message(GossipMessage message, SocketAddr source) {
  const auto kind = message.data.index();
  const bool udp_on = services_.udp_gossip_allowed ? services_.udp_gossip_allowed() : udp_gossip_allowed();
  if (!udp_on) {
    VLOG_DEBUG(kLog, "[QUIC ONLY] Ignoring legacy UDP gossip '{}' from {}", message_kind_name(kind), message.sender);
    co_return;
  }
  if (message.ttl == 0) {
    VLOG_DEBUG(kLog, "Dropping gossip from {}: TTL=0", message.sender);
    co_return;
  }
  if (services_.registry) {
    auto record = services_.registry->peers().get(message.sender);
    if (record && record->qos_bucket) {
      bool allowed = false;
      {
        std::lock_guard lock(record->qos_bucket->mutex);
        allowed = record->qos_bucket->bucket.try_consume(kGossipRateCost, services_.registry->now());
      }
      if (!allowed) {
        VLOG_WARN(kLog, "[DoS] Rate Limit (Gossip) exceeded for {}", message.sender);
        co_return;
      }
    }
  }
  {
    const auto key = gossip_dedup_key(message);
    std::lock_guard lock(dedup_mutex_);
    if (gossip_dedup_cache_.contains(key)) {
      VLOG_DEBUG(kLog, "Duplicate message {}, skipping", util::char_prefix(key, 8));
      co_return;
    }
    gossip_dedup_cache_.put(key, true);
  }
  message.ttl = static_cast<std::uint8_t>(message.ttl - 1);
  const std::string source_ip = source.ip.to_string();
  VLOG_INFO(kLog, "[Gossip] Processing message from {} (IP: {}): {}", message.sender, source_ip, summary(message.data));
  if (!message.known_peers.empty()) merge_known_peers(message, source.ip);
  if (co_await route(message, source) == Then::kExit) co_return;
  co_await relay_step(message);
}

void GossipDispatcher::merge_known_peers(const GossipMessage& message, const IpAddr& source_ip) {
  const std::string own = services_.own_node_id ? services_.own_node_id() : std::string();
  const bool source_public = dispatch_ip_public(source_ip);
  std::size_t looked = 0, merged = 0;
  for (const auto& entry : message.known_peers) {
    if (looked++ >= kKnownPeerMergeLimit) break;
    if (entry == message.sender || entry == own) continue;
    const auto addr = SocketAddr::parse(entry);
    if (!addr) {
      VLOG_TRACE(kLog, "Ignoring malformed known_peer address in gossip: {}", entry);
      continue;
    }
    if (addr->port < kKnownPeerPortMin || addr->port > kKnownPeerPortMax) continue;
    if (source_public && !dispatch_ip_public(addr->ip)) {
      VLOG_TRACE(kLog, "Skipping LAN known_peer {} learned from WAN sender {} (unreachable)", entry,
                 source_ip.to_string());
      continue;
    }
    if (services_.registry) spawn(register_udp_peer(services_.registry, entry));
    ++merged;
  }
  if (merged > 0) VLOG_DEBUG(kLog, "Merged {} known_peers from gossip message", merged);
}

void raise_peer_best_index(PeerManager& registry, const std::string& sender, std::uint64_t index) {
  registry.peers().update(sender, [&](PeerInfo& p) {
    auto current = p.best_block_index.load();
    while (index > current && !p.best_block_index.compare_exchange_weak(current, index)) {
    }
  });
}

GossipMessage relayed_tx_message(transaction::Transaction tx, std::string relay_sender, std::uint8_t ttl) {
  GossipMessage relayed;
  relayed.protocol_version = kGossipProtocolVersion;
  relayed.sender = std::move(relay_sender);
  relayed.data = gossip::Tx{std::move(tx)};
  relayed.ttl = ttl;
  return relayed;
}

void GossipDispatcher::raise_best_index(const std::string& sender, std::uint64_t index) {
  if (services_.registry) raise_peer_best_index(*services_.registry, sender, index);
}

runtime::Task<GossipDispatcher::Then> GossipDispatcher::route(GossipMessage& message, const SocketAddr& source) {
  const std::string& sender = message.sender;
  const std::string source_ip = source.ip.to_string();
  auto self = shared_from_this();
  switch (message.data.index()) {
    case 4:
      co_return slot_response(sender, std::get<gossip::SlotResponse>(message.data).current_slot);
    case 8: {
      const auto& np = std::get<gossip::NewPeer>(message.data);
      const IpAddr ip = routable_ip_or(np.ip, source.ip);
      const std::string text = SocketAddr{ip, np.udp_port}.to_string();
      if (dispatch_ip_public(source.ip) && !dispatch_ip_public(ip)) {
        VLOG_DEBUG(kLog, "[NewPeer] Dropping LAN peer {} learned from WAN sender {} (unreachable)", text, source_ip);
        co_return Then::kExit;
      }
      if (services_.registry) spawn(register_udp_peer(services_.registry, text));
      co_return Then::kRelay;
    }
    case 10: {
      const auto& tx = std::get<gossip::Tx>(message.data).tx;
      VLOG_INFO(kLog, "[GOSSIP] Received transaction {} from peer {}", tx.signature, sender);
      spawn(self->gossip_tx_task(tx));
      if (message.ttl > 0) {
        const std::string own = services_.own_node_id ? services_.own_node_id() : std::string();
        spawn(self->gossip_tx_relay_task(tx, own, message.ttl));
      }
      co_return Then::kRelay;
    }
    case 11:
      co_return co_await vote_gates(message, std::get<gossip::Vote>(message.data).vote, source_ip);
    case 17:
      slot_broadcast(message, std::get<gossip::SlotBroadcast>(message.data));
      co_return Then::kRelay;
    case 20:
      co_await validator_announcement(std::get<gossip::ValidatorAnnouncement>(message.data));
      co_return Then::kRelay;
    case 22: case 23: case 24:
      VLOG_WARN(kLog, "[SPILLWAY ONLY] Ignoring legacy Shred gossip from {}", sender);
      co_return Then::kExit;
    case 25: {
      const auto& block = std::get<gossip::ProposedBlock>(message.data).block;
      raise_best_index(sender, block.index);
      util::throttled_log("proposal_gossip", std::chrono::seconds(2), [&](std::string_view suffix) {
        VLOG_INFO(kLog, "[Gossip] Received proposed block #{} from {}{}", block.index, sender, suffix);
      });
      if (services_.current_slot && services_.current_slot() && services_.advance_slot) {
        services_.advance_slot(block.slot);
      }
      metrics::metric_cells().proposals_received_total.add();
      spawn(self->handle_gossip_proposed_block(block, sender));
      co_return Then::kRelay;
    }
    case 26:
      spawn(self->handle_proposal_header(sender, std::get<gossip::ProposalHeader>(message.data), false));
      co_return Then::kRelay;
    case 27:
      VLOG_INFO(kLog, "[GENESIS REQUEST] Received from {} - would send genesis if available", sender);
      co_return Then::kRelay;
    case 28: {
      const auto& g = std::get<gossip::GenesisResponse>(message.data);
      VLOG_INFO(kLog, "[GENESIS RESPONSE] Received genesis from {}", sender);
      VLOG_INFO(kLog, "   Genesis hash: {}", util::char_prefix(g.genesis_hash, 16));
      if (g.cluster_id.size() != 32) {
        VLOG_WARN(kLog, "Invalid cluster ID length in genesis response");
      } else if (services_.cluster_id && std::equal(g.cluster_id.begin(), g.cluster_id.end(),
                                                    services_.cluster_id->begin())) {
        VLOG_INFO(kLog, "Genesis cluster ID verified!");
      } else {
        VLOG_WARN(kLog, "Genesis has different cluster ID, ignoring");
      }
      co_return Then::kRelay;
    }
    case 31:
      co_return co_await validator_record(message, std::get<gossip::ValidatorRecord>(message.data), source);
    case 32:
      spawn(self->handle_block_request(std::get<gossip::BlockRequest>(message.data).missing_hash, sender));
      co_return Then::kRelay;
    case 34: {
      const auto& r = std::get<gossip::BlockResponse>(message.data);
      spawn(self->handle_block_response(r.block, r.requested_hash, sender));
      co_return Then::kRelay;
    }
    case 35: {
      const auto& r = std::get<gossip::BlockResponseChain>(message.data);
      if (!r.blocks.empty()) {
        std::uint64_t top = 0;
        for (const auto& b : r.blocks) top = std::max(top, b.index);
        raise_best_index(sender, top);
      }
      spawn(self->handle_block_response_chain(r.blocks, r.requested_hash, sender));
      co_return Then::kRelay;
    }
    case 36: {
      const auto& chunk = std::get<gossip::SpillwayChunk>(message.data);
      if (!qos().qos_allow(source_ip, static_cast<double>(chunk.data.size()) + 100.0, false)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
        if (ms % 100 == 0) VLOG_DEBUG(kLog, "[SPILLWAY] Dropped chunk from {} (rate limited)", source_ip);
        co_return Then::kExit;
      }
      VLOG_DEBUG(kLog, "[SPILLWAY] Received chunk {}/{} for slot {} from {}", chunk.chunk_index, chunk.total_chunks,
                 chunk.slot, sender);
      // STAND-IN: Spillway reassembly does not exist yet.
      VLOG_DEBUG(kLog, "[SPILLWAY] No reassembly yet; chunk for slot {} dropped", chunk.slot);
      co_return Then::kRelay;
    }
    case 30:
      if (services_.apply_validator_delta) {
        const auto& d = std::get<gossip::ValidatorSetDelta>(message.data);
        spawn(services_.apply_validator_delta(d.validator_json, d.epoch, static_cast<std::uint8_t>(d.op)));
        co_return Then::kRelay;
      }
      VLOG_DEBUG(kLog, "[Gossip] No handler yet for {} from {}", message_kind_name(message.data), sender);
      co_return Then::kRelay;
    // Kinds whose handling does not exist yet: logged, then as their row says.
    case 29: case 33: case 39: case 40: case 41: case 43: case 44: case 46: case 47: case 48: case 49:
    case 50:
      VLOG_DEBUG(kLog, "[Gossip] No handler yet for {} from {}", message_kind_name(message.data), sender);
      co_return Then::kRelay;
    case 45:
      VLOG_DEBUG(kLog, "[Gossip] No handler yet for {} from {}", message_kind_name(message.data), sender);
      co_return Then::kRelay;
    default:
      VLOG_DEBUG(kLog, "[Gossip] Unhandled gossip payload: {}", summary(message.data));
      co_return Then::kRelay;
  }
}

runtime::Task<void> GossipDispatcher::relay_step(const GossipMessage& message) {
  const auto kind = message.data.index();
  const bool no_relay = is_block_payload_kind(kind);
  bool for_me = false;
  if (kind == 45) {
    const auto& f = std::get<gossip::Forward>(message.data);
    for_me = !services_.own_key_text.empty() &&
             (f.dest_pubkey == services_.own_key_text || f.via_peer == services_.own_key_text);
  }
  if (message.ttl == 0) co_return;
  if (is_inbound_consensus_kind(kind)) {
    const bool staked = co_await consensus_staked();
    if (!staked) {
      VLOG_DEBUG(kLog, "[CONSENSUS RELAY BLOCK] Suppressed {} re-gossip from non-staked/non-validator runtime",
                 message_kind_name(kind));
      co_return;
    }
  }
  if (no_relay || for_me) co_return;
  VLOG_DEBUG(kLog, "Rebroadcasting with TTL {}", message.ttl);
  auto sent = co_await send(message);
  if (!sent) VLOG_WARN(kLog, "Rebroadcast failed: {}", sent.error().to_string());
}

// ---- Slots -----------------------------------------------------------------------------

GossipDispatcher::Then GossipDispatcher::slot_response(const std::string& sender, std::uint64_t peer_slot) {
  VLOG_INFO(kLog, "[UDP Gossip] SlotResponse from {}: slot {}", sender, peer_slot);
  const auto local = services_.current_slot ? services_.current_slot() : std::nullopt;
  if (!local) {
    VLOG_WARN(kLog, "[UDP Gossip] No slot manager available for sync");
    return Then::kExit;
  }
  VLOG_INFO(kLog, "[UDP Gossip] Local slot from SlotManager: {}", *local);
  VLOG_INFO(kLog, "[UDP Gossip] Comparing: peer_slot={}, local_slot={}", peer_slot, *local);
  if (*local >= peer_slot) {
    VLOG_INFO(kLog, "[UDP Gossip] Peer {} slot ({}) <= local slot ({}), no sync needed", sender, peer_slot, *local);
    return Then::kRelay;
  }
  VLOG_INFO(kLog, "[UDP Gossip] Peer {} has higher slot ({} > {}), syncing!", sender, peer_slot, *local);
  if (!services_.current_slot() || !services_.advance_slot) {
    VLOG_WARN(kLog, "[UDP Gossip] Slot manager disappeared during sync");
    return Then::kRelay;
  }
  const bool moved = services_.advance_slot(peer_slot);
  VLOG_INFO(kLog, "[UDP Gossip] sync_to_slot({}) returned: {}", peer_slot, moved);
  if (!moved) {
    VLOG_WARN(kLog, "[UDP Gossip] sync_to_slot failed for slot {}", peer_slot);
    return Then::kRelay;
  }
  VLOG_INFO(kLog, "[UDP Gossip] Successfully synced to slot {} from peer {}", peer_slot, sender);
  const Status written = services_.persist_slot ? services_.persist_slot(peer_slot) : Status{};
  if (!written) {
    VLOG_WARN(kLog, "[UDP Gossip] Failed to update slot state file: {}", written.error());
  } else {
    VLOG_INFO(kLog, "[UDP Gossip] Updated slot state file to {}", peer_slot);
  }
  return Then::kRelay;
}

void GossipDispatcher::slot_broadcast(const GossipMessage& message, const gossip::SlotBroadcast& slot) {
  VLOG_INFO(kLog, "[SLOT BROADCAST] Received from {}: current={}, finalized={}, hash={}..., ts={}", message.sender,
            slot.current_slot, slot.finalized_slot, util::char_prefix(slot.finalized_hash, 8), slot.timestamp);
  if (services_.registry) refresh_gossip_addr(std::nullopt, *services_.registry, message.sender);
  const auto local = services_.current_slot ? services_.current_slot() : std::nullopt;
  if (local && *local < slot.current_slot && services_.advance_slot && services_.advance_slot(slot.current_slot)) {
    VLOG_INFO(kLog, "[SLOT BROADCAST] Synced to slot {} from peer {}", slot.current_slot, message.sender);
  }
  if (services_.engine) {
    spawn(shared_from_this()->slot_broadcast_finality_task(message.sender, slot.finalized_hash, slot.finalized_slot));
  }
}

runtime::Task<void> GossipDispatcher::slot_broadcast_finality_task(std::string sender, std::string finalized_hash,
                                                                   std::uint64_t finalized_slot) {
  const auto min = min_stake();
  co_await services_.engine(std::nullopt, [&](const EngineSession& engine) -> runtime::Task<void> {
    std::vector<ValidatorStake> validators;
    if (engine.cached_validators) validators = co_await engine.cached_validators();
    const bool qualifies = std::any_of(validators.begin(), validators.end(), [&](const ValidatorStake& v) {
      return v.stake != 0 && v.stake >= min && util::base58_encode(v.public_key) == sender;
    });
    if (!qualifies) {
      VLOG_WARN(kLog, "🛡️ [SLOT BROADCAST] Ignoring finalized_slot {} from non-consensus sender {}", finalized_slot,
                util::char_prefix(sender, 12));
      co_return;
    }
    const auto local_was = engine.finalized_slot ? engine.finalized_slot() : 0;
    if (local_was >= finalized_slot) co_return;
    std::string hash = finalized_hash;
    if (hash.empty() && engine.materialized_hash) hash = engine.materialized_hash(finalized_slot);
    if (hash.empty()) {
      VLOG_WARN(kLog,
                "⚠️ [SLOT BROADCAST] Ignoring finalized_slot {} from peer: no finalized hash supplied or materialized "
                "[local_was={}]",
                finalized_slot, local_was);
      co_return;
    }
    bool advanced = false;
    if (engine.advance_finalized) advanced = co_await engine.advance_finalized(finalized_slot, hash);
    if (advanced) {
      VLOG_INFO(kLog, "✅ [SLOT BROADCAST] Imported finalized slot {} hash={}… from peer [local_was={}]",
                finalized_slot, util::char_prefix(hash, 8), local_was);
    } else if (services_.finality_warn_due ? services_.finality_warn_due() : true) {
      VLOG_WARN(kLog,
                "🛡️ [SLOT BROADCAST] Deferred finalized slot {} hash={}… from peer until canonical materialization "
                "[local_was={}]",
                finalized_slot, util::char_prefix(hash, 8), local_was);
    } else {
      VLOG_DEBUG(kLog,
                 "🛡️ [SLOT BROADCAST] Deferred finalized slot {} hash={}… from peer until canonical materialization "
                 "[local_was={}]",
                 finalized_slot, util::char_prefix(hash, 8), local_was);
    }
  });
}

}  // namespace velta::network
