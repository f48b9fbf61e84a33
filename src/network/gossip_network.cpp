#include "network/gossip_network.hpp"

#include <mutex>

#include "node/config.hpp"
#include "node/node_id.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

// STAND-INS for the delivery statistics and network clean-up tasks of the broadcast subsystem:
// started at most once per process, by the first construction.
void start_gossip_background_tasks_once() {
  static std::once_flag started;
  std::call_once(started, [] {});
}

runtime::Task<std::optional<std::vector<ValidatorStake>>> gossip_no_directory() { co_return std::nullopt; }

std::string configured_node_id(const std::shared_ptr<const node::NodeConfig>& config) {
  if (config && config->node_id) return *config->node_id;
  VLOG_ERROR(kNetworkLogTarget, "NodeConfig.node_id is not set! Using fallback 'unknown'");
  return "unknown";
}

}  // namespace

GossipNetworkGDP::GossipNetworkGDP(SharedChainState chain, std::shared_ptr<const node::NodeConfig> node_config,
                                   std::shared_ptr<PeerManager> peers, std::shared_ptr<GossipUdpSocket> socket)
    : node_id(configured_node_id(node_config)),
      peer_manager(std::move(peers)),
      recent_cache(std::make_shared<runtime::RwLock<util::LruMap<std::string, std::uint64_t>>>(kRecentCacheCapacity)),
      blockchain(std::move(chain)),
      config(std::move(node_config)),
      udp_socket(std::move(socket)),
      consensus_queue(std::make_shared<runtime::RwLock<std::deque<std::shared_ptr<const GossipMessage>>>>()),
      target_cache(std::make_shared<SharedTargetCache>()) {
  target_cache->value.refreshed_at = peer_manager ? peer_manager->now() : runtime::Clock::now();
  start_gossip_background_tasks_once();
}

std::shared_ptr<QuicTransport> GossipNetworkGDP::link_quic_transport(std::shared_ptr<QuicTransport> transport) {
  std::lock_guard lock(quic_mutex_);
  if (quic_transport_) return transport;
  quic_transport_ = std::move(transport);
  return nullptr;
}

std::shared_ptr<QuicTransport> GossipNetworkGDP::linked_quic_transport() const {
  std::lock_guard lock(quic_mutex_);
  return quic_transport_;
}

void GossipNetworkGDP::link_udp_path(GossipUdpPath path) {
  auto shared = std::make_shared<const GossipUdpPath>(std::move(path));
  std::lock_guard lock(quic_mutex_);
  udp_path_ = std::move(shared);
}

std::shared_ptr<const GossipUdpPath> GossipNetworkGDP::udp_path() const {
  std::lock_guard lock(quic_mutex_);
  return udp_path_;
}

void GossipNetworkGDP::set_stake_view(GossipStakeView view) {
  auto shared = std::make_shared<const GossipStakeView>(std::move(view));
  std::lock_guard lock(quic_mutex_);
  stake_view_ = std::move(shared);
}

std::shared_ptr<const GossipStakeView> GossipNetworkGDP::stake_view() const {
  {
    std::lock_guard lock(quic_mutex_);
    if (stake_view_) return stake_view_;
  }
  return default_gossip_stake_view();
}

runtime::TaskGroup& GossipNetworkGDP::send_tasks(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(quic_mutex_);
  if (!send_tasks_) send_tasks_ = std::make_unique<runtime::TaskGroup>(executor, kGossipSendTaskLimit);
  return *send_tasks_;
}

runtime::Task<void> GossipNetworkGDP::stop_send_tasks() {
  runtime::TaskGroup* group = nullptr;
  {
    std::lock_guard lock(quic_mutex_);
    group = send_tasks_.get();
  }
  if (group != nullptr) co_await group->stop();
}

namespace {

std::mutex& default_stake_view_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const GossipStakeView>& default_stake_view_slot() {
  static std::shared_ptr<const GossipStakeView> view = std::make_shared<const GossipStakeView>(GossipStakeView{
      [] { return gossip_no_directory(); }, [](const std::string&) { return std::optional<std::uint64_t>{}; },
      [] { return node::get_node_id(); }});
  return view;
}

}  // namespace

void install_default_gossip_stake_view(GossipStakeView view) {
  auto shared = std::make_shared<const GossipStakeView>(std::move(view));
  std::lock_guard lock(default_stake_view_mutex());
  default_stake_view_slot() = std::move(shared);
}

std::shared_ptr<const GossipStakeView> default_gossip_stake_view() {
  std::lock_guard lock(default_stake_view_mutex());
  return default_stake_view_slot();
}

void mark_target_cache_stale(SharedTargetCache& cache, runtime::Clock::time_point now, runtime::Clock::duration by) {
  const auto floor = runtime::Clock::time_point::min() + by;
  std::unique_lock lock(cache.mutex);
  cache.value.refreshed_at = now >= floor ? now - by : now;
}

void report_peer_event(PeerManager& peers, const std::string& peer_id, std::uint8_t kind) {
  if (kind >= std::size(kPeerEventScoreChanges)) return;
  peers.update_peer_score(peer_id, kPeerEventScoreChanges[kind]);
}

void refresh_gossip_addr(const std::optional<SocketAddr>& source, PeerManager& peers, std::string_view sender) {
  const std::string id(sender);
  auto known = peers.peers().get(id);
  std::optional<SocketAddr> chosen = source;
  if (!chosen) chosen = SocketAddr::parse(sender);
  if (!chosen && known) {
    if (known->gossip_state) {
      chosen = known->gossip_state->addr;
    } else if (known->quic_addr) {
      const auto quic_port = known->quic_addr->port;
      chosen = SocketAddr{known->quic_addr->ip, static_cast<std::uint16_t>(quic_port >= 1001 ? quic_port - 1000 : 8001)};
    }
  }
  if (!chosen) return;
  const auto now = peers.now();
  if (known) {
    peers.peers().update(id, [&](PeerInfo& p) {
      const auto seen = p.last_seen();
      const bool fresh = now <= seen || now - seen <= std::chrono::seconds(1);
      if (p.gossip_state && p.gossip_state->addr == *chosen && fresh) return;
      p.update_gossip_state(*chosen, now);
    });
    return;
  }
  PeerInfo created(id, now);
  created.update_gossip_state(*chosen, now);
  if (chosen->port >= 8000 && chosen->port <= 8010) {
    created.advertised_http_port = static_cast<std::uint16_t>(chosen->port + 900);
    VLOG_INFO(kNetworkLogTarget, "Heuristically set HTTP port for {} to {}", id, *created.advertised_http_port);
  }
  VLOG_INFO(kNetworkLogTarget, "Created new peer {} with gossip state at {}", id, chosen->to_string());
  peers.peers().try_insert(id, std::move(created));
}

void start_broadcast_cache_updater(const std::shared_ptr<GossipNetworkGDP>&) {}

}  // namespace velta::network
