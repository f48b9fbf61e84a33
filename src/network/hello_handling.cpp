#include "network/hello_handling.hpp"

#include <optional>
#include <string>
#include <vector>

#include "network/bootstrap_discovery.hpp"
#include "network/contact_info_store.hpp"
#include "network/gossip_message.hpp"
#include "network/peer_http_port.hpp"
#include "network/peer_manager.hpp"
#include "network/validator_refresh_tasks.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kHelloLog = kPeerManagerLogTarget;
constexpr std::uint16_t kLowestValidPort = 1024;

struct SignedRoutes {
  std::optional<SocketAddr> quic;
  std::optional<SocketAddr> udp;
  std::optional<SocketAddr> http;
};

std::optional<std::uint16_t> port_of(const std::optional<SocketAddr>& a) {
  return a ? std::optional<std::uint16_t>(a->port) : std::nullopt;
}

void take_signed_routes(PeerInfo& record, const SignedRoutes& routes) {
  record.quic_addr = routes.quic;
  record.udp_addr = routes.udp;
  if (routes.udp) {
    record.gossip_state = GossipPeerState{*routes.udp};
  } else {
    record.gossip_state.reset();
  }
  record.advertised_quic_port = port_of(routes.quic);
  record.advertised_udp_port = port_of(routes.udp);
  record.advertised_http_port = port_of(routes.http);
}

bool same_route(const std::optional<SocketAddr>& a, const std::optional<SocketAddr>& b) { return a && b && *a == *b; }

// Other records bound to the sender's signed routes.
std::vector<std::string> stale_route_holders(PeerManager& manager, const std::string& node_id,
                                             const SignedRoutes& routes) {
  std::vector<std::string> ids;
  manager.peers().for_each([&](const std::string& id, const PeerInfo& p) {
    if (id != node_id && (same_route(p.quic_addr, routes.quic) || same_route(p.udp_addr, routes.udp))) {
      ids.push_back(id);
    }
  });
  return ids;
}

std::vector<std::string> aliases_at(PeerManager& manager, const std::string& node_id,
                                    const IpAddr& ip) {
  std::vector<std::string> ids;
  auto at_ip = [&](const std::optional<SocketAddr>& a) { return a && a->ip == ip; };
  manager.peers().for_each([&](const std::string& id, const PeerInfo& p) {
    if (id == node_id || !is_bootstrap_alias(id)) return;
    if (at_ip(p.quic_addr) || at_ip(p.udp_addr) || (p.quic_state && p.quic_state->addr.ip == ip) ||
        (p.gossip_state && p.gossip_state->addr.ip == ip)) {
      ids.push_back(id);
    }
  });
  return ids;
}

// The alias's QUIC state moves into the sender's record when that has none; otherwise the
// alias's connection handle is released.
void merge_alias(PeerManager& manager, const std::string& node_id, const std::string& alias) {
  auto removed = manager.remove_peer(alias);
  if (!removed) return;
  if (removed->quic_state) {
    manager.peers().update(node_id, [&](PeerInfo& p) {
      if (!p.quic_state) p.quic_state = std::move(removed->quic_state);
    });
    removed.reset();
  }
  VLOG_INFO(kHelloLog, "🧹 [DEDUP] Removed alias '{}' → canonical peer '{}'", util::char_prefix(alias, 24),
            util::char_prefix(node_id, 8));
}

runtime::Task<void> broadcast_snapshot(PeerManager& manager, const std::string& node_id) {
  const std::uint64_t now_ms = util::unix_millis();
  const std::uint64_t last = manager.last_hello_snapshot_ms.load();
  if ((now_ms > last ? now_ms - last : 0) <= kHelloSnapshotSpacingMs) co_return;
  auto directory = manager.hooks().validator_directory ? manager.hooks().validator_directory() : nullptr;
  if (!directory) co_return;
  auto copying = directory->copy_set();
  std::optional<ValidatorSetCopy> copy = co_await std::move(copying);
  if (!copy) co_return;
  gossip::ValidatorSetSnapshot snapshot{copy->validators_json, copy->total_stake, copy->epoch};
  GossipMessageData data(std::move(snapshot));
  auto message = new_gossip_message(manager.own_node_id(), std::move(data));
  auto sending = manager.hooks().broadcast(std::move(message));
  auto sent = co_await std::move(sending);
  if (sent) {
    VLOG_INFO(kHelloLog, "📡 [PEER HELLO] Broadcast snapshot epoch={} ({} validators) after new peer {}", copy->epoch,
              copy->count, node_id);
    manager.last_hello_snapshot_ms.store(now_ms);
  } else {
    VLOG_WARN(kHelloLog, "⚠️ [PEER HELLO] Failed to broadcast snapshot: {}", sent.error().to_string());
  }
}

void start_refresh(PeerManager& manager) {
  const std::uint64_t now_ms = util::unix_millis();
  const std::uint64_t last = manager.last_hello_refresh_ms.load();
  if ((now_ms > last ? now_ms - last : 0) <= kHelloRefreshSpacingMs) return;
  manager.last_hello_refresh_ms.store(now_ms);
  auto directory = manager.hooks().validator_directory ? manager.hooks().validator_directory() : nullptr;
  if (directory && manager.hooks().spawn) manager.hooks().spawn(hello_refresh_task(std::move(directory)));
}

}  // namespace

runtime::Task<void> handle_hello(SocketAddr source, std::shared_ptr<PeerManager> manager, HelloRecord hello) {
  const std::string& node_id = hello.sender;
  if (!node_id.empty() && node_id == manager->identity_key_text()) {
    VLOG_DEBUG(kHelloLog, "🔁 [SELF-LOOP] Dropping Hello echo from {} (matches our own pubkey)", source.to_string());
    co_return;
  }
  auto decoded = util::base58_decode(node_id);
  if (!decoded || decoded->size() != 32) {
    VLOG_WARN(kHelloLog, "⚠️ Ignoring Hello from {} (invalid identity payload)", node_id);
    co_return;
  }
  if (hello.quic_port < kLowestValidPort) {
    VLOG_WARN(kHelloLog, "⚠️ Ignoring Hello from {} (invalid QUIC port {} from {})", node_id, hello.quic_port,
              source.to_string());
    co_return;
  }
  std::uint16_t udp_port = hello.udp_port;
  if (udp_port < kLowestValidPort) {
    if (source.port < kLowestValidPort) {
      VLOG_WARN(kHelloLog, "⚠️ Ignoring Hello from {} (invalid UDP port {} and inbound port {} also invalid)", node_id,
                hello.udp_port, source.port);
      co_return;
    }
    VLOG_INFO(kHelloLog, "📡 Hello from {} advertised UDP {} but inbound port {} looked sane; using inbound port",
              node_id, hello.udp_port, source.port);
    udp_port = source.port;
  }
  if (hello.http_port < kLowestValidPort && !http_port_for_peer_port(hello.quic_port)) {
    VLOG_WARN(kHelloLog, "⚠️ Hello from {} did not advertise a valid HTTP port (reported {}). Falling back to guess.",
              node_id, hello.http_port);
  }

  const auto contact = manager->contacts().contact_infos.get(node_id);
  SignedRoutes routes;
  if (contact) {
    routes = {SocketAddr::parse(contact->quic_addr), SocketAddr::parse(contact->udp_addr),
              SocketAddr::parse(contact->http_addr)};
    for (const auto& id : stale_route_holders(*manager, node_id, routes)) {
      VLOG_WARN(kHelloLog, "🧹 [ContactInfo] Evicting stale peer '{}' bound to same signed route as '{}' (quic={}, udp={})",
                id, node_id, debug_optional(routes.quic), debug_optional(routes.udp));
      manager->remove_peer(id);
    }
  } else {
    VLOG_DEBUG(kHelloLog, "🤝 [Hello] {} has no signed ContactInfo yet; treating Hello as presence only",
               util::char_prefix(node_id, 8));
  }
  VLOG_INFO(kHelloLog, "🤝 Received Hello from peer {}. observed_quic={}, observed_udp={} (routing_authority={})",
            node_id, SocketAddr{source.ip, hello.quic_port}.to_string(), SocketAddr{source.ip, udp_port}.to_string(),
            contact ? "signed_contact" : "presence_only");

  const auto now = manager->now();
  bool changed = false;
  auto& peers = manager->peers();
  const bool known = peers.update(node_id, [&](PeerInfo& p) {
    if (contact && (p.quic_addr != routes.quic || p.udp_addr != routes.udp)) {
      VLOG_INFO(kHelloLog, "🌐 [ContactInfo] Updating signed addresses for {}: quic {}→{}, udp {}→{}",
                util::char_prefix(node_id, 8), debug_optional(p.quic_addr), debug_optional(routes.quic),
                debug_optional(p.udp_addr), debug_optional(routes.udp));
      take_signed_routes(p, routes);
      changed = true;
    }
    p.touch(now);
  });
  if (!known) {
    if (!manager->has_room_for_new_record()) {
      VLOG_DEBUG(kHelloLog, "Registry full; no record for Hello sender {}", util::char_prefix(node_id, 8));
      co_return;
    }
    PeerInfo record = PeerInfo::with_addresses(node_id, std::nullopt, std::nullopt, now);
    take_signed_routes(record, routes);
    record.score = contact ? kSignedHelloScore : kPresenceHelloScore;
    // A record another path created meanwhile is kept; this one is then dropped.
    changed = peers.try_insert(node_id, std::move(record));
  }

  if (changed && manager->hooks().storage) {
    auto queueing = manager->hooks().storage->queue_peers(*manager);
    co_await std::move(queueing);
  }

  if (contact) {
    const auto target = routes.quic ? routes.quic->ip : routes.udp ? routes.udp->ip : source.ip;
    for (const auto& alias : aliases_at(*manager, node_id, target)) merge_alias(*manager, node_id, alias);
  }

  co_await broadcast_snapshot(*manager, node_id);
  start_refresh(*manager);
}

}  // namespace velta::network
