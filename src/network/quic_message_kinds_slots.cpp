#include "network/quic_message_kinds_slots.hpp"

#include <utility>

#include "network/contact_info_store.hpp"
#include "network/gossip_envelope.hpp"
#include "util/log.hpp"

namespace velta::network {

namespace {

constexpr const char* kSlotsLog = kQuicSlotsLogTarget;

std::string slot_kinds_head(const std::string& text, std::size_t n) { return text.substr(0, n); }

}  // namespace

void handle_slot_response(const SlotKindServices& services, const std::string& peer, std::uint64_t peer_slot) {
  VLOG_INFO(kSlotsLog, "📊 [UniStream] SlotResponse from {}: slot {}", peer, peer_slot);
  const auto local = services.current_slot ? services.current_slot() : std::nullopt;
  if (!local) {
    VLOG_WARN(kSlotsLog, "⚠️ [UniStream SlotSync] No slot manager available for sync");
    return;
  }
  VLOG_INFO(kSlotsLog, "🔍 [UniStream SlotSync] Local slot from SlotManager: {}", *local);
  VLOG_INFO(kSlotsLog, "🔍 [UniStream SlotSync] Comparing: peer_slot={}, local_slot={}", peer_slot, *local);
  if (peer_slot <= *local) {
    VLOG_INFO(kSlotsLog, "📊 [UniStream SlotSync] Peer {} slot ({}) <= local slot ({}), no sync needed", peer,
              peer_slot, *local);
    return;
  }
  VLOG_INFO(kSlotsLog, "🔄 [UniStream SlotSync] Peer {} has higher slot ({} > {}), syncing!", peer, peer_slot, *local);
  const bool synced = services.sync_to_slot(peer_slot);
  VLOG_INFO(kSlotsLog, "🔍 [UniStream SlotSync] sync_to_slot({}) returned: {}", peer_slot, synced);
  if (!synced) {
    VLOG_WARN(kSlotsLog, "❌ [UniStream SlotSync] sync_to_slot failed for slot {}", peer_slot);
    return;
  }
  VLOG_INFO(kSlotsLog, "✅ [UniStream SlotSync] Successfully synced to slot {} from peer {}", peer_slot, peer);
  if (auto written = services.persist_slot(peer_slot); !written) {
    VLOG_WARN(kSlotsLog, "⚠️ [UniStream SlotSync] Failed to update slot state file: {}", written.error());
  } else {
    VLOG_INFO(kSlotsLog, "📁 [UniStream SlotSync] Updated slot state file to {}", peer_slot);
  }
}

void handle_slot_broadcast(const SlotKindServices& services, const std::string& peer,
                           const gossip::SlotBroadcast& broadcast) {
  VLOG_INFO(kSlotsLog, "🌐 [QUIC SlotBroadcast] Received from {}: current={}, finalized={}, hash={}..., ts={}", peer,
            broadcast.current_slot, broadcast.finalized_slot, slot_kinds_head(broadcast.finalized_hash, 8),
            broadcast.timestamp);
  const auto local = services.current_slot ? services.current_slot() : std::nullopt;
  if (local && *local < broadcast.current_slot && services.sync_to_slot(broadcast.current_slot)) {
    VLOG_INFO(kSlotsLog, "✅ [QUIC SlotBroadcast] Synced to slot {} from peer {}", broadcast.current_slot, peer);
  }
}

void handle_contact_info(PeerManager& peers, const std::string& peer, SignedContactInfo record) {
  if (record.shred_version != kExpectedShredVersion) {
    VLOG_DEBUG(kSlotsLog, "[uni/ContactInfo] shred_version mismatch (got {}, expected {}); ignoring from {}",
               record.shred_version, kExpectedShredVersion, peer);
    return;
  }
  auto stored = upsert_contact_info(peers, std::move(record));
  if (!stored) return;
  VLOG_DEBUG(kSlotsLog, "[uni/ContactInfo] accepted: pk={}… quic={} udp={} (from {})",
             slot_kinds_head(stored->pubkey_b58, 8), stored->quic_addr, stored->udp_addr, peer);
}

runtime::Task<RouteAdverts::Offer> RouteAdverts::offer(RouteAdvertisementV3 advert) {
  auto table = co_await entries_.write();
  auto found = table->find(advert.pubkey_b58);
  if (found != table->end()) {
    if (found->second.wallclock_ms >= advert.wallclock_ms) co_return Offer::Stale;
    found->second = std::move(advert);
    co_return Offer::Stored;
  }
  if (table->size() >= kRouteAdvertsMaxKeys) co_return Offer::Full;
  std::string key = advert.pubkey_b58;
  table->emplace(std::move(key), std::move(advert));
  co_return Offer::Stored;
}

runtime::Task<std::optional<RouteAdvertisementV3>> RouteAdverts::get(std::string pubkey_b58) {
  auto table = co_await entries_.read();
  auto found = table->find(pubkey_b58);
  if (found == table->end()) co_return std::nullopt;
  co_return found->second;
}

runtime::Task<std::size_t> RouteAdverts::size() {
  auto table = co_await entries_.read();
  co_return table->size();
}

RouteAdverts& ROUTE_ADVERTS() {
  static RouteAdverts table;
  return table;
}

runtime::Task<void> handle_route_advert(RouteAdverts& table, RouteAdvertisementV3 advert) {
  if (!verify_route_advertisement(advert)) {
    VLOG_DEBUG(kSlotsLog, "[RouteAdvertV3/uni] signature verify failed; dropping record");
    co_return;
  }
  const std::string key = slot_kinds_head(advert.pubkey_b58, 12);
  const std::size_t relays = advert.relay_via_set.size();
  const bool lan = advert.lan_quic.has_value();
  const bool direct = advert.direct_quic_verified.has_value();
  switch (co_await table.offer(std::move(advert))) {
    case RouteAdverts::Offer::Stored:
      VLOG_DEBUG(kSlotsLog, "[RouteAdvertV3/uni] accepted pk={} relays={} lan={} direct={}", key, relays, lan, direct);
      break;
    case RouteAdverts::Offer::Stale:
      break;
    case RouteAdverts::Offer::Full:
      VLOG_TRACE(kSlotsLog, "[RouteAdvertV3/uni] table holds {} keys; dropped pk={}", kRouteAdvertsMaxKeys, key);
      break;
  }
}

}  // namespace velta::network
