#include "api/cluster_validators.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/peer_table.hpp"
#include "network/peer_manager.hpp"
#include "util/base58.hpp"

namespace velta::api {
namespace {

using ojson = nlohmann::ordered_json;

// The freshest registry facts of one identity.
struct ClusterPeerFacts {
  std::optional<std::string> ip;
  std::uint64_t last_seen_secs = 0;
  std::uint64_t block_height = 0;
  std::optional<std::uint16_t> quic_port;
  std::optional<std::uint16_t> udp_port;
  std::optional<std::uint16_t> http_port;
  bool active = false;
};

// The IP of the first address the record holds: QUIC connection, gossip, QUIC, UDP.
std::optional<std::string> cluster_peer_ip(const network::PeerInfo& peer) {
  if (peer.quic_state) return peer.quic_state->addr.ip.to_string();
  if (peer.gossip_state) return peer.gossip_state->addr.ip.to_string();
  if (peer.quic_addr) return peer.quic_addr->ip.to_string();
  if (peer.udp_addr) return peer.udp_addr->ip.to_string();
  return std::nullopt;
}

template <class T>
ojson cluster_optional(const std::optional<T>& value) {
  return value ? ojson(*value) : ojson(nullptr);
}

}  // namespace

ClusterValidatorSources ClusterValidatorSources::process() {
  ClusterValidatorSources s;
  s.status = StatusSources::process();
  s.validator_set = []() -> validator::SharedSetLock {
    auto manager = validator::get_validator_set_manager();
    return manager ? manager->cached_set : nullptr;
  };
  return s;
}

runtime::Task<http::Response> handle_cluster_validators(ClusterValidatorSources sources) {
  validator::ValidatorSet set;
  if (validator::SharedSetLock lock = sources.validator_set ? sources.validator_set() : nullptr) {
    auto reading = lock->read();
    auto guard = co_await std::move(reading);
    set = *guard;
  }
  const std::string node_id = sources.status.node_id ? sources.status.node_id() : std::string();

  std::uint64_t local_height = 0;
  std::uint64_t local_finalized = 0;
  std::string local_hash;
  if (auto chain = sources.status.chain.chain ? sources.status.chain.chain() : nullptr) {
    auto reading = chain->read();
    auto guard = co_await std::move(reading);
    local_height = guard->chain.empty() ? 0 : guard->chain.back().index;
    local_finalized = guard->finalized_slot;
    local_hash = blockchain::get_latest_hash(guard);
  }

  std::map<std::string, ClusterPeerFacts> view;
  std::uint32_t peer_count = 0;
  if (auto peers = sources.status.peer_manager ? sources.status.peer_manager() : nullptr) {
    const auto now = peers->now();
    peers->peers().for_each([&](const std::string& id, const network::PeerInfo& peer) {
      const bool active = peer.is_connected(now);
      if (active) ++peer_count;
      const std::string identity = peer.validator_pubkey.value_or(id);
      if (identity.starts_with("bootstrap_") || identity.find(':') != std::string::npos) return;
      ClusterPeerFacts facts{cluster_peer_ip(peer),   peer_seen_secs(peer, now),  peer.best_block_index.load(),
                             peer.advertised_quic_port, peer.advertised_udp_port, peer.advertised_http_port,
                             active};
      auto [it, inserted] = view.try_emplace(identity, facts);
      if (inserted) return;
      const std::uint64_t height = std::max(it->second.block_height, facts.block_height);
      if (facts.last_seen_secs < it->second.last_seen_secs) it->second = facts;
      it->second.block_height = height;
    });
  }

  ojson entries = ojson::array();
  std::uint64_t online = 0;
  for (const auto& record : set.validators) {
    const std::string pubkey = util::base58_encode(ByteView(record.public_key.data(), record.public_key.size()));
    const bool self = pubkey == node_id;
    auto peer = self ? view.end() : view.find(pubkey);
    const ClusterPeerFacts* facts = peer != view.end() ? &peer->second : nullptr;
    const bool is_online = self || (facts && (facts->last_seen_secs <= 90 || facts->active));
    ojson url = nullptr;
    if (facts && facts->ip && facts->http_port && *facts->http_port > 1023) {
      url = fmt::format("http://{}:{}", *facts->ip, *facts->http_port);
    }
    ojson entry = ojson::object();
    entry["pubkey"] = pubkey;
    entry["stake"] = record.stake;
    entry["is_self"] = self;
    entry["is_online"] = is_online;
    entry["last_seen_secs"] = facts ? ojson(facts->last_seen_secs) : ojson(nullptr);
    entry["ip"] = facts ? cluster_optional(facts->ip) : ojson(nullptr);
    entry["http_url"] = std::move(url);
    entry["advertised_quic_port"] = facts ? cluster_optional(facts->quic_port) : ojson(nullptr);
    entry["advertised_udp_port"] = facts ? cluster_optional(facts->udp_port) : ojson(nullptr);
    entry["advertised_http_port"] = facts ? cluster_optional(facts->http_port) : ojson(nullptr);
    entry["block_height"] = self ? local_height : facts ? facts->block_height : 0;
    entry["finalized_slot"] = self ? ojson(local_finalized) : ojson(nullptr);
    entry["latest_block_hash"] = self ? ojson(local_hash) : ojson(nullptr);
    entry["slash_count"] = static_cast<std::uint64_t>(record.slash_count);
    entry["peer_count"] = self ? ojson(peer_count) : ojson(nullptr);
    if (is_online) ++online;
    entries.push_back(std::move(entry));
  }
  const std::int64_t now_secs = sources.status.now_secs ? sources.status.now_secs() : 0;
  ojson reply = ojson::object();
  reply["source_pubkey"] = node_id;
  reply["epoch"] = set.epoch;
  reply["total_stake"] = set.total_stake;
  reply["validator_count"] = set.validators.size();
  reply["online_count"] = online;
  reply["timestamp"] = static_cast<std::uint64_t>(std::max<std::int64_t>(now_secs, 0));
  reply["validators"] = std::move(entries);
  co_return http::Response::json(reply.dump());
}

void add_cluster_validator_handlers(std::map<std::string, http::Handler>& handlers, ClusterValidatorSources sources) {
  handlers.try_emplace("GET /api/cluster/validators",
                       [sources = std::move(sources)](const http::Request&, const http::PathParams&) {
                         return handle_cluster_validators(sources);
                       });
}

}  // namespace velta::api
