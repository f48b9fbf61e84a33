#include "startup/tasks/rejoin_guard.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/status_sources.hpp"
#include "metrics/metrics.hpp"
#include "network/peer_manager.hpp"
#include "network/singletons.hpp"
#include "node/config.hpp"
#include "node/config_cache.hpp"
#include "staking/min_stake.hpp"
#include "startup/production/production_rules.hpp"
#include "startup/tasks/background_tasks.hpp"
#include "sync/join_all.hpp"
#include "sync/peer_probes.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::startup {
namespace {

constexpr auto kRejoinProbeTimeout = std::chrono::seconds(2);

std::uint64_t rejoin_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint32_t rejoin_inc(std::uint32_t a) { return a == std::numeric_limits<std::uint32_t>::max() ? a : a + 1; }

std::uint64_t rejoin_u64(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}
std::optional<std::string> rejoin_text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// "ip" of an address, IPv6 in brackets.
std::string rejoin_ip_text(const network::SocketAddr& addr) {
  std::string text = addr.to_string();
  return text.substr(0, text.rfind(':'));
}

}  // namespace

StakeMap consensus_eligible_stake_map(const std::vector<std::pair<std::string, std::uint64_t>>& directory,
                                      const node::NodeConfig& config) {
  StakeMap out;
  for (const auto& [key, stake] : directory) {
    if (staking::stake_is_consensus_eligible(stake)) out[key] = stake;
  }
  StakeMap configured;
  if (config.validator_discovery) {
    for (const auto& v : config.validator_discovery->bootstrap_validators) {
      if (staking::stake_is_consensus_eligible(v.stake)) configured[v.id] = v.stake;
    }
  }
  if (config.bootstrap_validators) {
    for (const auto& v : *config.bootstrap_validators) {
      if (staking::stake_is_consensus_eligible(v.stake)) configured[v.pubkey] = v.stake;
    }
  }
  for (auto& [key, stake] : configured) out.try_emplace(key, stake);
  return out;
}

StakeMap consensus_eligible_stake_map() {
  std::vector<std::pair<std::string, std::uint64_t>> directory;
  if (auto snapshot = vornic::current_validator_snapshot(); snapshot && snapshot->validators) {
    for (const auto& v : *snapshot->validators) directory.emplace_back(util::base58_encode(v.public_key), v.stake);
  }
  return consensus_eligible_stake_map(directory, node::config_or_default());
}

std::optional<std::string> peer_http_base_url(const network::PeerInfo& peer) {
  std::optional<std::string> quic_ip;
  std::optional<std::uint16_t> quic_port;
  std::optional<std::string> udp_ip;
  if (peer.quic_addr) {
    quic_ip = rejoin_ip_text(*peer.quic_addr);
    quic_port = peer.quic_addr->port;
  }
  if (peer.udp_addr) udp_ip = rejoin_ip_text(*peer.udp_addr);
  return api::peer_http_url(quic_ip, quic_port, udp_ip, peer.advertised_http_port);
}

std::vector<PeerPollTarget> build_peer_poll_list(const std::vector<network::PeerInfo>& peers, const StakeMap& stakes) {
  std::vector<PeerPollTarget> list;
  for (const auto& peer : peers) {
    std::uint64_t stake = 0;
    if (!stakes.empty()) {
      auto it = stakes.find(peer.node_id);
      if (it == stakes.end() && peer.validator_pubkey) it = stakes.find(*peer.validator_pubkey);
      if (it == stakes.end() || it->second == 0) continue;
      stake = it->second;
    }
    std::optional<std::string> base = peer_http_base_url(peer);
    if (!base && peer.advertised_http_port) {
      const auto& addr = peer.quic_addr ? peer.quic_addr : peer.udp_addr;
      if (addr) base = rejoin_ip_text(*addr) + ":" + std::to_string(*peer.advertised_http_port);
    }
    if (!base) continue;
    list.push_back(PeerPollTarget{peer.node_id, std::move(*base), stake});
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.base < b.base; });
  list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.base == b.base; }),
             list.end());
  return list;
}

runtime::Task<std::optional<nlohmann::json>> probe_peer_observation(std::string base) {
  std::string_view host = util::trim_white_space(base);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.starts_with("http://")) {
    host.remove_prefix(7);
  } else if (host.starts_with("https://")) {
    host.remove_prefix(8);
  }
  const std::string peer(host);
  for (const char* path : {"/slot", "/health", "/api/chain_info"}) {
    auto probing = sync::curl_json_probe(peer, path, kRejoinProbeTimeout);
    auto reply = co_await std::move(probing);
    if (reply) co_return reply;
  }
  co_return std::nullopt;
}

RejoinSummary summarize_rejoin_replies(const std::vector<RejoinReply>& replies) {
  RejoinSummary s;
  std::map<std::pair<std::uint64_t, std::string>, RejoinTipGroup> tips;
  std::map<std::pair<std::uint64_t, std::string>, RejoinFinalityGroup> finality;
  for (const auto& reply : replies) {
    if (reply.body == nullptr) continue;
    const nlohmann::json& body = *reply.body;
    s.responses = rejoin_inc(s.responses);
    s.responding_stake = rejoin_add(s.responding_stake, reply.stake);
    const std::uint64_t height = rejoin_u64(body, "block_height");
    const std::uint64_t fin_slot = rejoin_u64(body, "finalized_slot");
    const std::uint64_t tip_slot = rejoin_u64(body, "last_block_slot");
    s.max_height = std::max(s.max_height, height);
    s.max_slot = std::max(s.max_slot, tip_slot);
    s.max_finalized = std::max(s.max_finalized, fin_slot);
    const auto tip_hash = rejoin_text(body, "latest_block_hash");
    if (tip_hash && (tip_slot != 0 || (height == 0 && fin_slot == 0))) {
      auto& g = tips[{tip_slot, *tip_hash}];
      g.hash = *tip_hash;
      g.slot = tip_slot;
      g.finalized_slot = std::max(g.finalized_slot, fin_slot);
      g.height = std::max(g.height, height);
      g.stake = rejoin_add(g.stake, reply.stake);
      g.count = rejoin_inc(g.count);
    }
    const auto fin_hash = rejoin_text(body, "finalized_hash");
    if (fin_slot != 0 && fin_hash) {
      auto& g = finality[{fin_slot, *fin_hash}];
      g.hash = *fin_hash;
      g.slot = fin_slot;
      g.stake = rejoin_add(g.stake, reply.stake);
      g.count = rejoin_inc(g.count);
    }
  }
  auto tip_key = [](const RejoinTipGroup& g) { return std::make_tuple(g.stake, g.count, g.slot, g.finalized_slot); };
  for (auto& [key, group] : tips) {
    if (!s.best_tip || tip_key(group) >= tip_key(*s.best_tip)) s.best_tip = group;
    s.tips.push_back(group);
  }
  auto fin_key = [](const RejoinFinalityGroup& g) { return std::make_tuple(g.stake, g.count, g.slot); };
  for (auto& [key, group] : finality) {
    if (!s.best_finality || fin_key(group) >= fin_key(*s.best_finality)) s.best_finality = group;
  }
  return s;
}

void publish_rejoin_summary(const RejoinSummary& s, std::uint64_t now) {
  auto& cells = metrics::metric_cells();
  cells.peer_highest_slot.store(s.max_slot);
  cells.peer_finalized_slot.store(s.max_finalized);
  cells.peer_finalized_observed_at.store(now);
  production::clear_peer_observations();
  for (const auto& g : s.tips) {
    production::SharedTipObservation shared;
    shared.peer_stake = g.stake;
    shared.observed_at = now;
    shared.agreeing_peers = g.count;
    shared.observed_peers = s.responses;
    production::publish_shared_tip_observation(g.slot, g.hash, shared);
  }
  if (s.best_tip) {
    production::PeerTipObservation tip;
    tip.hash = s.best_tip->hash;
    tip.slot = s.best_tip->slot;
    tip.finalized_slot = s.best_tip->finalized_slot;
    tip.stake = s.best_tip->stake;
    tip.observed_stake = s.responding_stake;
    tip.observed_at = now;
    tip.agreeing_peers = s.best_tip->count;
    tip.observed_peers = s.responses;
    production::publish_peer_tip_observation(tip);
  }
  if (s.best_finality) {
    production::PeerFinalityObservation fin;
    fin.hash = s.best_finality->hash;
    fin.slot = s.best_finality->slot;
    fin.stake = s.best_finality->stake;
    fin.observed_stake = s.responding_stake;
    fin.observed_at = now;
    fin.agreeing_peers = s.best_finality->count;
    fin.observed_peers = s.responses;
    production::publish_peer_finality_observation(fin);
  }
}

runtime::Task<void> rejoin_guard_cycle() {
  const StakeMap stakes = consensus_eligible_stake_map();
  if (stakes.empty()) {
    VLOG_DEBUG(kTasksLogTarget,
               "[REJOIN-GUARD] No consensus-eligible validator stake map yet; skipping peer observation publish");
    co_return;
  }
  std::vector<network::PeerInfo> peers;
  if (auto manager = network::try_get_peer_manager()) {
    manager->peers().for_each([&](const std::string&, const network::PeerInfo& info) { peers.push_back(info); });
  }
  const std::vector<PeerPollTarget> targets = build_peer_poll_list(peers, stakes);
  std::vector<runtime::Task<std::optional<nlohmann::json>>> probes;
  for (const auto& target : targets) probes.push_back(probe_peer_observation(target.base));
  auto joining = sync::join_all(std::move(probes));
  const std::vector<std::optional<nlohmann::json>> bodies = co_await std::move(joining);
  std::vector<RejoinReply> replies;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (bodies[i]) replies.push_back(RejoinReply{&*bodies[i], targets[i].stake});
  }
  const RejoinSummary summary = summarize_rejoin_replies(replies);
  if (summary.responses == 0) co_return;
  publish_rejoin_summary(summary, util::unix_seconds());
  VLOG_DEBUG(kTasksLogTarget, "[REJOIN-GUARD] {} peers responded - max_slot={} max_finalized={} (height telemetry={})",
             summary.responses, summary.max_slot, summary.max_finalized, summary.max_height);
}

}  // namespace velta::startup
