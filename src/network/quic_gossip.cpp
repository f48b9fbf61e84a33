#include "network/quic_gossip.hpp"

#include <utility>
#include <vector>

#include "network/gossip_codec.hpp"
#include "network/gossip_dedup.hpp"
#include "network/gossip_text.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kQuicGossipLog = "velta_blockchain::network::quic_transport";

bool shares_ip(const std::optional<SocketAddr>& a, const IpAddr& ip) { return a && a->ip == ip; }

}  // namespace

std::shared_ptr<SharedQosBucket> new_peer_token_bucket(PeerClock::time_point now) {
  auto bucket = std::make_shared<SharedQosBucket>();
  bucket->bucket.capacity = 1'000'000.0;
  bucket->bucket.tokens = 1'000'000.0;
  bucket->bucket.refill_rate = 100'000.0;
  bucket->bucket.last_refill = now;
  return bucket;
}

bool is_alias_peer_key(std::string_view key) {
  return key.starts_with("bootstrap_") || key.find(':') != std::string_view::npos;
}

void mark_discovered(PeerManager& registry, const std::string& peer_id, const SocketAddr& gossip_addr) {
  if (peer_id == registry.identity_key_text()) {
    VLOG_DEBUG(kQuicGossipLog, "🔁 [SELF-LOOP] Skipping mark_discovered for own pubkey at {}", gossip_addr.to_string());
    return;
  }
  const auto now = registry.now();
  const bool known = registry.peers().update(peer_id, [&](PeerInfo& p) { p.update_gossip_state(gossip_addr, now); });
  if (!known && registry.has_room_for_new_record()) {
    PeerInfo created(peer_id, now);
    created.score.store(50);
    created.qos_bucket = new_peer_token_bucket(now);
    created.update_gossip_state(gossip_addr, now);
    if (!registry.peers().try_insert(peer_id, std::move(created))) {
      registry.peers().update(peer_id, [&](PeerInfo& p) { p.update_gossip_state(gossip_addr, now); });
    }
  }
  if (is_alias_peer_key(peer_id)) return;
  std::vector<std::string> aliases;
  registry.peers().for_each([&](const std::string& key, const PeerInfo& p) {
    if (key == peer_id || !is_alias_peer_key(key)) return;
    const auto& ip = gossip_addr.ip;
    if ((p.quic_state && p.quic_state->addr.ip == ip) || (p.gossip_state && p.gossip_state->addr.ip == ip) ||
        shares_ip(p.quic_addr, ip) || shares_ip(p.udp_addr, ip)) {
      aliases.push_back(key);
    }
  });
  for (const auto& alias : aliases) {
    if (registry.peers().erase(alias)) {
      VLOG_INFO(kQuicGossipLog, "🧹 [DEDUP mark_discovered] Removed alias '{}' → canonical '{}'",
                util::char_prefix(alias, 24), util::char_prefix(peer_id, 8));
    }
  }
}

QuicGossipHandler::QuicGossipHandler(std::shared_ptr<GossipDispatcher> dispatcher, std::string own_id)
    : dispatcher_(std::move(dispatcher)), own_id_(std::move(own_id)) {}

bool QuicGossipHandler::spawn(runtime::Task<void> task) const {
  const auto& s = dispatcher_->services();
  return s.spawn && s.spawn(std::move(task));
}

runtime::Task<void> QuicGossipHandler::handle_quic_gossip(GossipMessage message,
                                                          std::shared_ptr<QuicConnection> connection) {
  if (message.sender == own_id_) co_return;
  const auto digest = util::hex_decode(gossip_dedup_key(message));
  if (!digest || digest->size() < 8) co_return;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | (*digest)[i];
  {
    const auto& s = dispatcher_->services();
    const auto t = s.clock ? s.clock() : std::chrono::steady_clock::now();
    std::lock_guard lock(seen_mutex_);
    const bool seen = seen_message_cache_.contains(id);
    seen_message_cache_.put(id, t);
    if (seen) co_return;
  }
  const auto& services = dispatcher_->services();
  const auto kind = message.data.index();
  const std::string& sender = message.sender;
  switch (kind) {
    case 5:
      VLOG_INFO(kQuicGossipLog, "📶 ping ← {}", sender);
      break;
    case 6:
      VLOG_INFO(kQuicGossipLog, "📶 pong ← {}", sender);
      break;
    case 8:
      process_new_peer(std::get<gossip::NewPeer>(message.data), sender, connection);
      break;
    case 10: {
      const auto& tx = std::get<gossip::Tx>(message.data).tx;
      VLOG_INFO(kQuicGossipLog, "📥 [GOSSIP-MSG] Received transaction {} from {}", tx.tx_hash, sender);
      spawn(quic_gossip_tx_task(tx));
      if (message.ttl > 1) {
        const std::string own = services.own_node_id ? services.own_node_id() : std::string();
        spawn(quic_gossip_tx_relay_task(tx, own, static_cast<std::uint8_t>(message.ttl - 1)));
      }
      break;
    }
    case 14: case 15: case 22: case 23:
      break;
    case 24: {
      const auto& shred = std::get<gossip::ShredData>(message.data).shred;
      VLOG_INFO(kQuicGossipLog, "📥 [UDP Gossip] Received ShredData (block_hash {}, index {}, slot {})",
                util::hex_encode(shred.block_hash), shred.index, shred.slot);
      // STAND-IN: the shred receiver is not reached from here yet.
      VLOG_DEBUG(kQuicGossipLog, "[SHRED] No shred hand-off yet; shred {} from {} dropped", shred.index, sender);
      co_return;
    }
    case 25: {
      const auto& block = std::get<gossip::ProposedBlock>(message.data).block;
      VLOG_WARN(kQuicGossipLog,
                "📥 [UDP FALLBACK] Received full block #{} (slot {}) via UDP from {} — QUIC is preferred for reliability",
                block.index, block.slot, sender);
      if (services.current_slot && services.current_slot() && services.advance_slot) services.advance_slot(block.slot);
      if (services.registry) raise_peer_best_index(*services.registry, sender, block.index);
      spawn(dispatcher_->handle_stream_proposed_block(block, sender));
      break;
    }
    case 26: {
      const auto& h = std::get<gossip::ProposalHeader>(message.data);
      VLOG_INFO(kQuicGossipLog, "📥 [UDP Gossip] Received ProposalHeader for block #{} slot {} from {} (proposer: {})",
                h.block_index, h.slot, sender, util::char_prefix(h.proposer, 8));
      if (services.registry) raise_peer_best_index(*services.registry, sender, h.slot);
      spawn(dispatcher_->handle_proposal_header(sender, h, true));
      break;
    }
    default:
      VLOG_INFO(kQuicGossipLog, "🔸 unhandled from {} → {}", sender, summary(message.data));
      break;
  }
  if (message.ttl == 0) co_return;
  if (is_inbound_consensus_kind(kind)) {
    const bool staked = co_await dispatcher_->consensus_staked();
    if (!staked) {
      VLOG_DEBUG(kQuicGossipLog,
                 "🛡️ [CONSENSUS RELAY BLOCK/UDP] Suppressed {} re-gossip from non-staked/non-validator runtime",
                 summary(message.data));
      co_return;
    }
  }
  if (is_block_payload_kind(kind)) co_return;
  GossipMessage copy = message;
  copy.ttl = static_cast<std::uint8_t>(message.ttl - 1);
  const auto ttl = copy.ttl;
  auto sent = co_await dispatcher_->send(std::move(copy));
  if (!sent) VLOG_WARN(kQuicGossipLog, "❌ Failed to forward gossip message (ttl={}): {}", ttl, sent.error().to_string());
}

void QuicGossipHandler::process_new_peer(const gossip::NewPeer& peer, const std::string& sender,
                                         const std::shared_ptr<QuicConnection>& connection) {
  const auto& services = dispatcher_->services();
  std::optional<IpAddr> observed;
  if (connection) observed = connection->remote_address().ip;
  if (!observed) {
    if (auto parsed = SocketAddr::parse(sender)) observed = parsed->ip;
  }
  const IpAddr fallback = observed.value_or(IpAddr::v4({127, 0, 0, 1}));
  const IpAddr chosen = routable_ip_or(peer.ip, fallback);
  const SocketAddr gossip_addr{chosen, peer.udp_port};
  const SocketAddr quic_addr{chosen, peer.quic_port};
  const std::string peer_id = peer.pubkey.empty() ? peer.node_id : peer.pubkey;
  const std::string own = services.own_node_id ? services.own_node_id() : own_id_;
  if (peer_id == own) {
    if (services.registry && services.registry->peers().erase(peer_id)) {
      VLOG_WARN(kQuicGossipLog, "🧹 [IDENTITY GUARD] Removed stale self-id peer mapping for {}",
                util::char_prefix(peer_id, 12));
    }
    VLOG_WARN(kQuicGossipLog, "🚫 [IDENTITY GUARD] Ignoring NewPeer that maps self id {} to {}",
              util::char_prefix(peer_id, 12), gossip_addr.to_string());
    return;
  }
  VLOG_INFO(kQuicGossipLog, "🌐 Processing NewPeer gossip for peer {} (node_id={}) @ {}:{}", peer_id, peer.node_id,
            gossip_addr.to_string(), peer.quic_port);
  if (!services.registry) return;
  mark_discovered(*services.registry, peer_id, gossip_addr);
  services.registry->peers().update(peer_id, [&](PeerInfo& p) { p.validator_pubkey = peer_id; });
  VLOG_INFO(kQuicGossipLog, "✅ Stored validator pubkey for peer {}: {}", util::char_prefix(peer_id, 12),
            util::char_prefix(peer_id, 12));
  spawn(peer_gossip_state_task(peer_id, quic_addr, chosen));
}

runtime::Task<void> QuicGossipHandler::peer_gossip_state_task(std::string peer_id, SocketAddr quic_addr,
                                                              IpAddr chosen_ip) {
  VLOG_INFO(kQuicGossipLog, "🚀 Setting up gossip state for discovered peer: {} at {}", peer_id, quic_addr.to_string());
  const std::uint16_t port = quic_addr.port > 1000 ? static_cast<std::uint16_t>(quic_addr.port - 1000) : 8001;
  const SocketAddr gossip_addr{chosen_ip, port};
  const auto& registry = dispatcher_->services().registry;
  if (!registry) co_return;
  const auto now = registry->now();
  if (registry->peers().update(peer_id, [&](PeerInfo& p) { p.update_gossip_state(gossip_addr, now); })) {
    VLOG_INFO(kQuicGossipLog, "✅ Updated gossip state for peer {} at {}", peer_id, gossip_addr.to_string());
  } else {
    VLOG_INFO(kQuicGossipLog, "⚠️ Creating new peer {} with gossip state at {} (peer not found in manager)", peer_id,
              gossip_addr.to_string());
  }
}

runtime::Task<void> QuicGossipHandler::quic_gossip_tx_task(transaction::Transaction tx) {
  const auto& route = dispatcher_->services().route_transaction;
  if (!route) co_return;
  const auto routed = co_await route(std::move(tx));
  if (!routed) VLOG_DEBUG(kQuicGossipLog, "⚠️ [GOSSIP-MSG] TX processing failed: {}", routed.error());
}

runtime::Task<void> QuicGossipHandler::quic_gossip_tx_relay_task(transaction::Transaction tx, std::string relay_sender,
                                                                 std::uint8_t ttl) {
  auto sent = co_await dispatcher_->send(relayed_tx_message(std::move(tx), std::move(relay_sender), ttl));
  if (!sent) VLOG_DEBUG(kQuicGossipLog, "[GOSSIP-MSG] TX relay broadcast failed: {}", sent.error().to_string());
}

}  // namespace velta::network
