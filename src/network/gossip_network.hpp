#pragma once
// The gossip network object: what every gossip operation needs, bundled in one shared handle
// (node id, peer registry, chain state, configuration, gossip UDP socket, held-back consensus
// messages, broadcast target cache, and the QUIC transport linked once at start-up).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/gossip_socket.hpp"
#include "network/peer_manager.hpp"
#include "network/socket_addr.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/lru_map.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::blockchain {
// The in-memory chain state of the chain subsystem; held here by handle only.
class ChainState;
}  // namespace velta::blockchain

namespace velta::network {

struct GossipMessage;

// STAND-IN targets of the broadcast target cache; the broadcast subsystem fills them.
struct GossipTarget {
  std::string node_id;
  SocketAddr addr;
};

struct GossipTargetCache {
  std::vector<GossipTarget> quic_targets;
  std::vector<GossipTarget> udp_targets;
  runtime::Clock::time_point refreshed_at;
  std::uint64_t peer_count = 0;
};

using SharedChainState = std::shared_ptr<runtime::RwLock<blockchain::ChainState>>;

inline constexpr std::size_t kRecentCacheCapacity = 10'000;

class GossipNetworkGDP {
 public:
  GossipNetworkGDP(SharedChainState blockchain, std::shared_ptr<const node::NodeConfig> config,
                   std::shared_ptr<PeerManager> peer_manager, std::shared_ptr<GossipUdpSocket> udp_socket);

  const std::string node_id;
  const std::shared_ptr<PeerManager> peer_manager;
  const std::shared_ptr<runtime::RwLock<util::LruMap<std::string, std::uint64_t>>> recent_cache;
  const SharedChainState blockchain;
  const std::shared_ptr<const node::NodeConfig> config;
  const std::shared_ptr<GossipUdpSocket> udp_socket;
  const std::shared_ptr<runtime::RwLock<std::deque<std::shared_ptr<const GossipMessage>>>> consensus_queue;
  const std::shared_ptr<runtime::RwLock<GossipTargetCache>> target_cache;

  // Stores `transport` when none is linked yet; otherwise hands it back unchanged.
  std::shared_ptr<QuicTransport> link_quic_transport(std::shared_ptr<QuicTransport> transport);
  std::shared_ptr<QuicTransport> linked_quic_transport() const;

 private:
  mutable std::mutex quic_mutex_;
  std::shared_ptr<QuicTransport> quic_transport_;
};

// Score change of each peer event kind 0..5.
inline constexpr float kPeerEventScoreChanges[6] = {-50.0F, -40.0F, -20.0F, -2.0F, 10.0F, 5.0F};

// Applies the score change of `kind` to the peer; an unknown kind or peer changes nothing.
void report_peer_event(PeerManager& peers, const std::string& peer_id, std::uint8_t kind);

// Refreshes the gossip address of `sender` from a received datagram: the source address, else
// the sender text as an address, else the registry's gossip address or the QUIC address with
// its port minus 1000 (8001 below 1001). Unknown senders get a new record (with an HTTP port
// of the gossip port + 900 when that lies in 8000..8010). Callers pass only authenticated
// senders: the record is created for whatever id `sender` names.
void refresh_gossip_addr(const std::optional<SocketAddr>& source, PeerManager& peers, std::string_view sender);

// STAND-IN: the target-cache refresh task of the broadcast subsystem; starts nothing yet.
void start_broadcast_cache_updater(const std::shared_ptr<GossipNetworkGDP>& network);

}  // namespace velta::network
