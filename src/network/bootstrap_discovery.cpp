#include "network/bootstrap_discovery.hpp"

#include <fmt/format.h>

#include "node/config.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kBootstrapLog = kPeerManagerLogTarget;
constexpr auto kBootstrapLastSeenAge = std::chrono::seconds(3600);
constexpr std::int32_t kBootstrapScore = 75;

std::string bootstrap_state_addr(const std::optional<SocketAddr>& addr) {
  return addr ? addr->to_string() : std::string("0.0.0.0:0");
}

std::string bootstrap_optional_addr(const std::optional<SocketAddr>& addr) { return debug_optional(addr); }

}  // namespace

Result<void, std::string> discover_bootstrap_peers(PeerManager& manager) {
  std::vector<node::BootstrapNode> bootstrap;
  std::vector<node::BootstrapNode> local;
  if (const auto& config = manager.config()) {
    bootstrap = config->bootstrap_nodes;
    local = config->local_peers;
  }
  VLOG_INFO(kBootstrapLog, "🔍 [PEER_DISCOVERY] Starting peer discovery with {} bootstrap nodes ({} local LAN peers)",
            bootstrap.size(), local.size());
  std::vector<node::BootstrapNode> entries = std::move(bootstrap);
  entries.insert(entries.end(), local.begin(), local.end());
  for (const auto& entry : entries) {
    const std::string quic_text = fmt::format("{}:{}", entry.ip, entry.quic);
    const std::string udp_text = fmt::format("{}:{}", entry.ip, entry.udp);
    auto quic = parse_socket_addr(quic_text);
    if (!quic) return Err(fmt::format("Invalid QUIC address {}: {}", quic_text, quic.error()));
    auto udp = parse_socket_addr(udp_text);
    if (!udp) return Err(fmt::format("Invalid UDP address {}: {}", udp_text, udp.error()));
    const std::string id = fmt::format("bootstrap_{}_{}", entry.ip, entry.quic);
    const auto now = manager.now();
    manager.peers().upsert(
        id, [&] { return PeerInfo(id, now); },
        [&](PeerInfo& p) {
          p.update_quic_state(*quic, nullptr, now);
          p.update_gossip_state(*udp, now);
          p.score.store(kBootstrapScore);
          p.touch(now.time_since_epoch() >= kBootstrapLastSeenAge ? now - kBootstrapLastSeenAge : now);
          VLOG_INFO(kBootstrapLog, "🔗 [PEER_DISCOVERY] Added bootstrap peer {}: QUIC={}, UDP={}", id, quic->to_string(),
                    udp->to_string());
          VLOG_INFO(kBootstrapLog,
                    "[PeerManager] Bootstrap peer registered: node_id={}, quic_addr={}, udp_addr={}, "
                    "quic_state.addr={}, gossip_state.addr={}",
                    p.node_id, bootstrap_optional_addr(p.quic_addr), bootstrap_optional_addr(p.udp_addr),
                    bootstrap_state_addr(p.quic_state ? std::optional(p.quic_state->addr) : std::nullopt),
                    bootstrap_state_addr(p.gossip_state ? std::optional(p.gossip_state->addr) : std::nullopt));
        });
  }
  VLOG_INFO(kBootstrapLog, "✅ [PEER_DISCOVERY] Discovery complete. Total known peers: {}", manager.peers().size());
  return {};
}

bool is_bootstrap_alias(std::string_view id) {
  return id.starts_with("bootstrap_") || id.find(':') != std::string_view::npos;
}

std::vector<std::string> find_bootstrap_aliases(PeerManager& manager, const std::string& peer_id,
                                                const SocketAddr& addr) {
  std::vector<std::string> found;
  manager.peers().for_each([&](const std::string& id, const PeerInfo& p) {
    if (id == peer_id || !is_bootstrap_alias(id)) return;
    const std::optional<SocketAddr> state_addr = p.quic_state ? std::optional(p.quic_state->addr) : std::nullopt;
    const bool exact = (p.quic_addr && *p.quic_addr == addr) || (state_addr && *state_addr == addr);
    bool ip = false;
    for (const auto* candidate : {&p.quic_addr, &state_addr, &p.udp_addr}) {
      if (*candidate) {
        ip = (*candidate)->ip == addr.ip;
        if (ip) break;
      }
    }
    VLOG_DEBUG(kBootstrapLog,
               "🔍 [VALIDATOR BIND] Alias {}: quic_addr={} quic_state.addr={} udp={} target={} -> exact={} ip={}",
               util::char_prefix(id, 16), bootstrap_optional_addr(p.quic_addr), bootstrap_optional_addr(state_addr),
               bootstrap_optional_addr(p.udp_addr), addr.to_string(), exact, ip);
    if (exact || ip) found.push_back(id);
  });
  return found;
}

runtime::Task<std::vector<std::string>> bind_bootstrap_aliases(PeerManager& manager, std::string peer_id,
                                                               SocketAddr addr) {
  if (is_bootstrap_alias(peer_id)) co_return std::vector<std::string>{};
  const auto short_peer = util::char_prefix(peer_id, 8);
  std::size_t alias_count = 0;
  manager.peers().for_each([&](const std::string& id, const PeerInfo&) { alias_count += is_bootstrap_alias(id) ? 1 : 0; });
  VLOG_INFO(kBootstrapLog, "🔍 [VALIDATOR BIND] Checking {} bootstrap aliases for peer_id={} at addr={}", alias_count,
            short_peer, addr.to_string());
  std::vector<std::string> linked = find_bootstrap_aliases(manager, peer_id, addr);
  if (linked.empty()) {
    VLOG_INFO(kBootstrapLog, "⚠️ [VALIDATOR BIND] No bootstrap aliases found matching addr {} for validator {}",
              addr.to_string(), short_peer);
    co_return linked;
  }
  for (const auto& alias : linked) {
    const auto now = manager.now();
    manager.peers().update(alias, [&](PeerInfo& p) {
      p.validator_pubkey = peer_id;
      p.touch(now);
      VLOG_INFO(kBootstrapLog, "🔗 [VALIDATOR BIND] Linked bootstrap alias {} -> validator {}", util::char_prefix(alias, 16),
                short_peer);
    });
  }
  for (const auto& alias : linked) {
    manager.remove_peer(alias);
    VLOG_INFO(kBootstrapLog, "🧹 [DEDUP] Removed alias '{}' from peer map (canonical={})", util::char_prefix(alias, 24),
              short_peer);
  }
  if (auto transport = manager.linked_transport()) {
    std::vector<std::shared_ptr<QuicConnection>> released;
    {
      auto table = co_await transport->active_connections.write();
      for (const auto& alias : linked) {
        auto it = table->find(alias);
        if (it == table->end()) continue;
        released.push_back(std::move(it->second));
        table->erase(it);
      }
    }
  }
  co_return linked;
}

}  // namespace velta::network
