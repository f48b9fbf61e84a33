#pragma once
// The gossip network object: what every gossip operation needs, bundled in one shared handle
// (node id, peer registry, chain state, configuration, gossip UDP socket, held-back consensus
// messages, broadcast target cache, and the QUIC transport linked once at start-up).

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "network/gossip_error.hpp"
#include "network/gossip_socket.hpp"
#include "network/peer_manager.hpp"
#include "network/socket_addr.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "util/bytes.hpp"
#include "util/lru_map.hpp"
#include "util/result.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::blockchain {
// The in-memory chain state of the chain subsystem; held here by handle only.
class ChainState;
}  // namespace velta::blockchain

namespace velta::network {

struct GossipMessage;

// A peer reached over a QUIC connection (not checked for liveness here).
struct QuicTarget {
  std::string node_id;
  std::shared_ptr<QuicConnection> connection;
};

// A peer reached by UDP datagrams at its gossip address.
struct UdpTarget {
  std::string node_id;
  SocketAddr addr;
  bool operator==(const UdpTarget&) const = default;
};

// The targets of the last collection over the peer table, reused for a short while.
struct GossipTargetCache {
  std::vector<QuicTarget> quic_targets;
  std::vector<UdpTarget> udp_targets;
  runtime::Clock::time_point refreshed_at;
  std::uint64_t peer_count = 0;
};

// The cache behind a blocking read/write lock, held only to read or swap its content.
struct SharedTargetCache {
  mutable std::shared_mutex mutex;
  GossipTargetCache value;
};

// Back-dates the cache by `by` (to `now` when the clock cannot go back that far) so that the next
// broadcast collects its targets again.
void mark_target_cache_stale(SharedTargetCache& cache, runtime::Clock::time_point now,
                             runtime::Clock::duration by = std::chrono::seconds(10));

// The UDP side of the broadcast over the gossip socket, linked at start-up.
struct GossipUdpPath {
  // The datagram that carries one signed envelope.
  std::function<Bytes(ByteView envelope)> frame;
  // Hands one datagram to the socket; unbounded in time (callers race it against their
  // deadline); the socket's error text on failure.
  std::function<runtime::Task<Result<void, std::string>>(SocketAddr to, Bytes datagram)> send;
  // The UDP fan-out send to one target, with its own size guard, deadline and log lines.
  std::function<runtime::Task<Result<void, GossipError>>(Bytes datagram, std::string peer_id, SocketAddr to)>
      send_task;
};

// A validator's key and stake as the broadcast's stake lookups see them.
struct ValidatorStake {
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t stake = 0;
};

// Who may emit consensus traffic and who is gossiped to first.
struct GossipStakeView {
  // The validator directory's list; nullopt while no directory is installed.
  std::function<runtime::Task<std::optional<std::vector<ValidatorStake>>>()> validators;
  // The raw stake the process-wide static stake table lists for a node id.
  std::function<std::optional<std::uint64_t>(const std::string& node_id)> static_stake_of;
  // This node's id.
  std::function<std::string()> own_node_id;
};

// The view that networks without one of their own use; start-up installs it once the
// validator directory exists. Before that: no directory, an empty static table and
// node::get_node_id.
void install_default_gossip_stake_view(GossipStakeView view);
std::shared_ptr<const GossipStakeView> default_gossip_stake_view();

using SharedChainState = std::shared_ptr<runtime::RwLock<blockchain::ChainState>>;

inline constexpr std::size_t kRecentCacheCapacity = 10'000;
// Send and join tasks of broadcasts in flight at once; beyond it a task is not started.
inline constexpr std::size_t kGossipSendTaskLimit = 65'536;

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
  const std::shared_ptr<SharedTargetCache> target_cache;

  // Stores `transport` when none is linked yet; otherwise hands it back unchanged.
  std::shared_ptr<QuicTransport> link_quic_transport(std::shared_ptr<QuicTransport> transport);
  std::shared_ptr<QuicTransport> linked_quic_transport() const;

  // The UDP side; none linked: broadcasts send nothing over UDP.
  void link_udp_path(GossipUdpPath path);
  std::shared_ptr<const GossipUdpPath> udp_path() const;

  // This network's stake lookups, else the process-wide default.
  void set_stake_view(GossipStakeView view);
  std::shared_ptr<const GossipStakeView> stake_view() const;

  // The group that owns the broadcasts' send and join tasks, created on the executor of the
  // first broadcast.
  runtime::TaskGroup& send_tasks(const boost::asio::any_io_executor& executor);
  // Cancels the send and join tasks and waits for them; later broadcasts start none.
  runtime::Task<void> stop_send_tasks();

 private:
  mutable std::mutex quic_mutex_;
  std::shared_ptr<QuicTransport> quic_transport_;
  std::shared_ptr<const GossipUdpPath> udp_path_;
  std::shared_ptr<const GossipStakeView> stake_view_;
  std::unique_ptr<runtime::TaskGroup> send_tasks_;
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
