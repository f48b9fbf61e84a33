#include "network/gossip_fanout.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <fmt/format.h>

#include "network/gossip_kinds.hpp"
#include "node/config.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"

namespace velta::network {

std::size_t gossip_fanout_size(std::size_t candidates) {
  if (candidates == 0) return 0;
  if (auto text = util::env_text("VELTA_GOSSIP_FANOUT")) {
    if (auto v = util::parse_unsigned_u64(*text); v && *v > 0) {
      return static_cast<std::size_t>(std::min<std::uint64_t>(candidates, *v));
    }
  }
  if (candidates < 9) return candidates;
  const auto s = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(candidates))));
  const std::size_t size = s < 4 ? 8 : std::min<std::size_t>(2 * s, kMaxGossipFanout);
  return std::min(size, candidates);
}

TransportChoice select_transports(std::size_t kind, bool quic_targets_empty, bool udp_allowed) {
  TransportChoice choice;
  if (udp_allowed) {
    choice.use_udp = kinds::kUdp[kind] || (kinds::kCritical[kind] && quic_targets_empty);
    choice.use_quic = !kinds::kUdpOnly[kind];
    choice.udp_fallback_ok = kinds::kCritical[kind];
  } else {
    choice.use_quic = kind != kinds::kPeerAnnounce;
  }
  return choice;
}

runtime::Task<StakeMap> build_stake_map(const GossipStakeView& view) {
  StakeMap map;
  if (!view.validators) co_return map;
  auto reading = view.validators();
  auto validators = co_await std::move(reading);
  if (!validators) co_return map;
  for (const auto& v : *validators) {
    map[util::base58_encode(ByteView(v.public_key.data(), v.public_key.size()))] = staking::effective_stake(v.stake);
  }
  co_return map;
}

std::optional<std::uint64_t> TargetStakes::of(const std::string& node_id) const {
  if (auto it = map_.find(node_id); it != map_.end()) return it->second;
  if (view_.static_stake_of) return view_.static_stake_of(node_id);
  return std::nullopt;
}

void filter_fanout_targets(std::vector<QuicTarget>& quic, std::vector<UdpTarget>& udp, const TargetStakes& stakes,
                           std::string_view kind_name) {
  if (!stakes.filtering()) return;
  auto staked = [&](const std::string& id) {
    auto s = stakes.of(id);
    return s && *s != 0;
  };
  const std::size_t quic_before = quic.size();
  const std::size_t udp_before = udp.size();
  std::erase_if(quic, [&](const QuicTarget& t) { return !staked(t.node_id); });
  std::erase_if(udp, [&](const UdpTarget& t) { return !t.node_id.starts_with("bootstrap_") && !staked(t.node_id); });
  const std::size_t quic_dropped = quic_before - quic.size();
  const std::size_t udp_dropped = udp_before - udp.size();
  if (quic_dropped + udp_dropped == 0) return;
  VLOG_THROTTLED(util::log::Level::debug, kNetworkLogTarget, kFanoutFilterThrottleKey, kFanoutFilterThrottleWindow,
                 "[VOTE FANOUT] Excluded {} QUIC + {} UDP non-voting peers from {} fanout", quic_dropped, udp_dropped,
                 kind_name);
}

void order_fanout_targets(std::vector<QuicTarget>& quic, std::vector<UdpTarget>& udp, const TargetStakes& stakes,
                          bool shuffle) {
  if (shuffle) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::shuffle(quic.begin(), quic.end(), rng);
    std::shuffle(udp.begin(), udp.end(), rng);
    return;
  }
  auto by_stake = [&](const auto& a, const auto& b) {
    return stakes.of(a.node_id).value_or(0) > stakes.of(b.node_id).value_or(0);
  };
  std::stable_sort(quic.begin(), quic.end(), by_stake);
  std::stable_sort(udp.begin(), udp.end(), by_stake);
}

void add_bootstrap_vote_targets(std::vector<UdpTarget>& udp, const std::vector<node::BootstrapNode>& bootstrap) {
  for (const auto& entry : bootstrap) {
    auto addr = SocketAddr::parse(fmt::format("{}:{}", entry.ip, entry.udp));
    if (!addr) continue;
    const bool known = std::any_of(udp.begin(), udp.end(), [&](const UdpTarget& t) { return t.addr == *addr; });
    if (!known) udp.push_back(UdpTarget{fmt::format("bootstrap_{}_{}", entry.ip, entry.udp), *addr});
  }
}

}  // namespace velta::network
