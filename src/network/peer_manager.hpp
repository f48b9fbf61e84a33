#pragma once
// The peer registry: one PeerInfo per known peer, keyed by node id, in a sharded concurrent
// map. A record knows where the peer is reached over QUIC and UDP gossip, the QUIC connection
// in use, its advertised ports, validator key, last sign of life, reputation score (0..100)
// and traffic budget. Copies of a record share its traffic budget.
//
// Times are read from the manager's clock (the steady clock unless a test gives another).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "network/peer_registry_hooks.hpp"
#include "network/peer_snapshot.hpp"
#include "network/quic_transport.hpp"
#include "network/socket_addr.hpp"
#include "runtime/abortable.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/sharded_map.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::network {

namespace quic {
class Endpoint;
}

inline constexpr const char* kPeerManagerLogTarget = "velta_blockchain::peer_manager";

using PeerClock = runtime::Clock;

struct ContactInfoStore;
struct ReconnectBook;

// A token bucket over bytes of inbound traffic, refilled lazily from the elapsed time.
struct QosBucket {
  double tokens = 0;
  double capacity = 0;
  double refill_rate = 0;  // tokens per second
  PeerClock::time_point last_refill;

  // Takes `amount` when that many tokens are left after the refill; a refusal costs nothing.
  bool try_consume(double amount, PeerClock::time_point now);
};

struct SharedQosBucket {
  std::mutex mutex;
  QosBucket bucket;
};

struct QuicPeerState {
  SocketAddr addr;
  std::shared_ptr<QuicConnection> connection;  // empty: none
  bool is_inbound = false;
};

struct GossipPeerState {
  SocketAddr addr;
};

class PeerInfo {
 public:
  // A record for `node_id`: score 0, a bucket of 100,000,000 tokens refilled at 50,000,000/s.
  PeerInfo(std::string node_id, PeerClock::time_point now);
  // With the given addresses and a bucket of 1,000,000 tokens refilled at 100,000/s.
  static PeerInfo with_addresses(std::string node_id, std::optional<SocketAddr> quic, std::optional<SocketAddr> udp,
                                 PeerClock::time_point now);

  PeerInfo(const PeerInfo& other);
  PeerInfo& operator=(const PeerInfo& other);
  PeerInfo(PeerInfo&&) noexcept;
  PeerInfo& operator=(PeerInfo&&) noexcept;
  ~PeerInfo();

  std::string node_id;
  std::atomic<std::int32_t> score{0};
  std::optional<QuicPeerState> quic_state;
  std::optional<GossipPeerState> gossip_state;
  std::optional<SocketAddr> quic_addr;
  std::optional<SocketAddr> udp_addr;
  std::optional<PeerClock::time_point> dial_suppressed_until;
  std::optional<std::uint16_t> advertised_quic_port;
  std::optional<std::uint16_t> advertised_udp_port;
  std::optional<std::uint16_t> advertised_http_port;
  std::optional<std::string> validator_pubkey;
  std::atomic<std::uint64_t> best_block_index{0};
  std::shared_ptr<SharedQosBucket> qos_bucket;

  PeerClock::time_point last_seen() const;
  void touch(PeerClock::time_point now) const;
  // An open QUIC connection, or a gossip state heard from less than 45 whole seconds ago.
  bool is_connected(PeerClock::time_point now) const;
  bool is_active_within(PeerClock::duration max_age, PeerClock::time_point now) const;
  void update_quic_state(const SocketAddr& addr, std::shared_ptr<QuicConnection> connection, PeerClock::time_point now);
  void update_gossip_state(const SocketAddr& addr, PeerClock::time_point now);

 private:
  void copy_from(const PeerInfo& other);
  void log_state(const char* operation) const;

  mutable std::mutex last_seen_mutex_;
  mutable PeerClock::time_point last_seen_;
};

class PeerManager {
 public:
  using Now = std::function<PeerClock::time_point()>;
  // The QUIC transport linked into the gossip network, if any; by default looked up through
  // get_gossip_network().
  using TransportLookup = std::function<std::shared_ptr<QuicTransport>()>;

  PeerManager(std::shared_ptr<const node::NodeConfig> config, std::shared_ptr<const crypto::Ed25519KeyPair> identity,
              Now now = {}, TransportLookup transport = {});

  PeerClock::time_point now() const { return now_(); }

  util::ShardedMap<std::string, PeerInfo>& peers() { return peers_; }
  const std::shared_ptr<const node::NodeConfig>& config() const { return config_; }
  const std::shared_ptr<const crypto::Ed25519KeyPair>& identity() const { return identity_; }
  // The endpoint outbound connects leave from (outbound_quic_endpoint).
  std::shared_ptr<quic::Endpoint> endpoint() const;
  const std::shared_ptr<PeerSnapshotCache>& snapshot_cache() const { return peer_snapshot_cache_; }

  // touch_peer is also the heartbeat note of the QUIC stream handler (note_peer_heartbeat), and
  // active_peers its list of live peers (list_active_peers).
  void touch_peer(const std::string& node_id);
  void update_peer_score(const std::string& node_id, float delta);
  bool admit_bytes(const std::string& node_id, std::uint64_t bytes);
  std::vector<PeerInfo> active_peers(PeerClock::duration max_age) const;
  runtime::Task<void> mark_disconnected(std::string node_id);
  std::shared_ptr<QuicConnection> peer_connection(const std::string& node_id) const;
  // Removes the record together with the contact entries of its id.
  std::optional<PeerInfo> remove_peer(const std::string& node_id);

  // ---- Admission, contact records and Hello handling ----------------------------------------
  // The layers above; installed by start-up before the registry is used.
  PeerRegistryHooks& hooks() { return hooks_; }
  std::string own_node_id() const;
  // The base58 text of the identity public key; empty without an identity.
  std::string identity_key_text() const;
  // The QUIC transport linked into the gossip network; null before start-up links it.
  std::shared_ptr<QuicTransport> linked_transport() const { return transport_(); }
  // The heartbeat task of each adopted connection, by peer id.
  runtime::RwLock<std::map<std::string, runtime::AbortHandle>>& heartbeat_handles() { return heartbeat_handles_; }
  // Accepted contact records; entries exist only for ids that have a record.
  ContactInfoStore& contacts() { return *contacts_; }
  // Failed-reconnect counts and reconnects in flight, by peer id.
  ReconnectBook& reconnects() { return *reconnects_; }
  // Whether a path other than connection registration may create a record for a new id: only
  // while the registry holds fewer than kMaxPeersForUnsolicitedRecords records.
  bool has_room_for_new_record() const;
  // Wall-clock milliseconds of the last snapshot broadcast and validator-set refresh that a
  // Hello started (0: none).
  std::atomic<std::uint64_t> last_hello_snapshot_ms{0};
  std::atomic<std::uint64_t> last_hello_refresh_ms{0};

 private:
  std::shared_ptr<const node::NodeConfig> config_;
  std::shared_ptr<const crypto::Ed25519KeyPair> identity_;
  Now now_;
  TransportLookup transport_;
  util::ShardedMap<std::string, PeerInfo> peers_;
  std::shared_ptr<PeerSnapshotCache> peer_snapshot_cache_;

  PeerRegistryHooks hooks_;
  runtime::RwLock<std::map<std::string, runtime::AbortHandle>> heartbeat_handles_;
  std::shared_ptr<ContactInfoStore> contacts_;
  std::shared_ptr<ReconnectBook> reconnects_;
};

// Records at which a new peer needs an eviction first (MAX_PEERS).
inline constexpr std::size_t kMaxPeers = 10'000;
// Paths that learn of peers from unauthenticated input (UDP gossip addresses, Hellos, contact
// records) create new records only while the registry holds fewer than this many.
inline constexpr std::size_t kMaxPeersForUnsolicitedRecords = 10'000;

// The score change of a clamped update: `delta` truncated toward zero (NaN gives 0, beyond the
// 32-bit range the nearest bound), added to `score`, the sum held within 0..100.
std::int32_t apply_score_delta(std::int32_t score, float delta);

}  // namespace velta::network
