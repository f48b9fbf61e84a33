#include "network/peer_manager.hpp"

#include <cmath>
#include <limits>

#include "network/bootstrap_discovery.hpp"
#include "network/contact_info_store.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_reconnection.hpp"
#include "network/quic_client.hpp"
#include "network/singletons.hpp"
#include "node/node_id.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kPeers = kPeerManagerLogTarget;
constexpr auto kGossipLiveness = std::chrono::seconds(45);
constexpr auto kOpenConnectionGrace = std::chrono::seconds(60);

std::string peer_state_addr(const std::optional<SocketAddr>& addr) {
  return addr ? addr->to_string() : std::string("0.0.0.0:0");
}

bool connection_open(const std::optional<QuicPeerState>& state) {
  return state && state->connection && !state->connection->close_reason();
}

std::shared_ptr<SharedQosBucket> new_bucket(double capacity, double refill_rate, PeerClock::time_point now) {
  auto bucket = std::make_shared<SharedQosBucket>();
  bucket->bucket = QosBucket{capacity, capacity, refill_rate, now};
  return bucket;
}

std::shared_ptr<QuicTransport> linked_transport_of_installed_gossip() {
  return get_gossip_network()->linked_quic_transport();
}

}  // namespace

bool QosBucket::try_consume(double amount, PeerClock::time_point now) {
  if (now > last_refill) {
    const double elapsed = std::chrono::duration<double>(now - last_refill).count();
    tokens = std::min(tokens + elapsed * refill_rate, capacity);
    last_refill = now;
  }
  if (amount <= tokens) {
    tokens -= amount;
    return true;
  }
  return false;
}

// ---- PeerInfo ----------------------------------------------------------------------------

PeerInfo::PeerInfo(std::string id, PeerClock::time_point now)
    : node_id(std::move(id)), qos_bucket(new_bucket(100'000'000, 50'000'000, now)), last_seen_(now) {}

PeerInfo PeerInfo::with_addresses(std::string id, std::optional<SocketAddr> quic, std::optional<SocketAddr> udp,
                                  PeerClock::time_point now) {
  PeerInfo info(std::move(id), now);
  info.quic_addr = quic;
  info.udp_addr = udp;
  info.qos_bucket = new_bucket(1'000'000, 100'000, now);
  return info;
}

void PeerInfo::copy_from(const PeerInfo& other) {
  node_id = other.node_id;
  score.store(other.score.load());
  quic_state = other.quic_state;
  gossip_state = other.gossip_state;
  quic_addr = other.quic_addr;
  udp_addr = other.udp_addr;
  dial_suppressed_until = other.dial_suppressed_until;
  advertised_quic_port = other.advertised_quic_port;
  advertised_udp_port = other.advertised_udp_port;
  advertised_http_port = other.advertised_http_port;
  validator_pubkey = other.validator_pubkey;
  best_block_index.store(other.best_block_index.load());
  qos_bucket = other.qos_bucket;
  const auto seen = other.last_seen();
  std::lock_guard lock(last_seen_mutex_);
  last_seen_ = seen;
}

PeerInfo::PeerInfo(const PeerInfo& other) { copy_from(other); }
PeerInfo& PeerInfo::operator=(const PeerInfo& other) {
  if (this != &other) copy_from(other);
  return *this;
}
PeerInfo::PeerInfo(PeerInfo&& other) noexcept { copy_from(other); }
PeerInfo& PeerInfo::operator=(PeerInfo&& other) noexcept {
  if (this != &other) copy_from(other);
  return *this;
}
PeerInfo::~PeerInfo() = default;

PeerClock::time_point PeerInfo::last_seen() const {
  std::lock_guard lock(last_seen_mutex_);
  return last_seen_;
}

void PeerInfo::touch(PeerClock::time_point now) const {
  std::lock_guard lock(last_seen_mutex_);
  last_seen_ = now;
}

bool PeerInfo::is_connected(PeerClock::time_point now) const {
  if (connection_open(quic_state)) return true;
  if (!gossip_state) return false;
  const auto seen = last_seen();
  const auto since = now > seen ? now - seen : PeerClock::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(since) < kGossipLiveness;
}

bool PeerInfo::is_active_within(PeerClock::duration max_age, PeerClock::time_point now) const {
  if (!is_connected(now)) return false;
  const auto seen = last_seen();
  const auto since = now > seen ? now - seen : PeerClock::duration::zero();
  return since < max_age;
}

void PeerInfo::log_state(const char* operation) const {
  VLOG_INFO(kPeers, "[PeerManager] {}: node_id={}, quic_addr={}, udp_addr={}, quic_state.addr={}, gossip_state.addr={}",
            operation, node_id, debug_optional(quic_addr), debug_optional(udp_addr),
            peer_state_addr(quic_state ? std::optional(quic_state->addr) : std::nullopt),
            peer_state_addr(gossip_state ? std::optional(gossip_state->addr) : std::nullopt));
}

void PeerInfo::update_quic_state(const SocketAddr& addr, std::shared_ptr<QuicConnection> connection,
                                 PeerClock::time_point now) {
  touch(now);
  if (!advertised_quic_port) {
    quic_addr = addr;
  } else if (!quic_addr) {
    quic_addr = SocketAddr{addr.ip, *advertised_quic_port};
  }
  QuicPeerState next{addr, std::move(connection), quic_state ? quic_state->is_inbound : false};
  if (!next.connection && quic_state) next.connection = quic_state->connection;
  quic_state = std::move(next);
  log_state("update_quic_state");
}

void PeerInfo::update_gossip_state(const SocketAddr& addr, PeerClock::time_point now) {
  touch(now);
  udp_addr = addr;
  gossip_state = GossipPeerState{addr};
  log_state("update_gossip_state");
}

// ---- PeerManager -------------------------------------------------------------------------

std::int32_t apply_score_delta(std::int32_t score, float delta) {
  std::int64_t change = 0;
  if (!std::isnan(delta)) {
    const double t = std::trunc(static_cast<double>(delta));
    change = t >= std::numeric_limits<std::int32_t>::max()   ? std::numeric_limits<std::int32_t>::max()
             : t <= std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min()
                                                             : static_cast<std::int64_t>(t);
  }
  const std::int64_t sum = std::int64_t{score} + change;
  return sum <= 0 ? 0 : sum >= 100 ? 100 : static_cast<std::int32_t>(sum);
}

PeerManager::PeerManager(std::shared_ptr<const node::NodeConfig> config,
                         std::shared_ptr<const crypto::Ed25519KeyPair> identity, Now now, TransportLookup transport)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      now_(now ? std::move(now) : Now([] { return PeerClock::now(); })),
      transport_(transport ? std::move(transport) : TransportLookup(linked_transport_of_installed_gossip)),
      peer_snapshot_cache_(install_peer_snapshot_cache()),
      contacts_(std::make_shared<ContactInfoStore>()),
      reconnects_(std::make_shared<ReconnectBook>()) {
  hooks_.own_node_id = [] { return node::get_node_id(); };
  hooks_.validator_directory = [] { return std::shared_ptr<PeerValidatorDirectory>(); };
  hooks_.broadcast = [](GossipMessage message) { return broadcast_gossip(std::move(message)); };
  hooks_.bind_aliases = [](PeerManager& manager, std::string peer_id, SocketAddr addr) {
    return bind_bootstrap_aliases(manager, std::move(peer_id), addr);
  };
}

std::shared_ptr<quic::Endpoint> PeerManager::endpoint() const { return outbound_quic_endpoint(); }

std::string PeerManager::own_node_id() const { return hooks_.own_node_id ? hooks_.own_node_id() : std::string(); }

std::string PeerManager::identity_key_text() const {
  return identity_ ? util::base58_encode(identity_->public_key) : std::string();
}

bool PeerManager::has_room_for_new_record() const { return peers_.size() < kMaxPeersForUnsolicitedRecords; }

void PeerManager::touch_peer(const std::string& node_id) {
  const auto t = now_();
  peers_.update(node_id, [&](PeerInfo& p) { p.touch(t); });
}

void PeerManager::update_peer_score(const std::string& node_id, float delta) {
  const auto t = now_();
  std::optional<std::int32_t> updated;
  peers_.update(node_id, [&](PeerInfo& p) {
    const std::int32_t next = apply_score_delta(p.score.load(), delta);
    p.score.store(next);
    p.touch(t);
    updated = next;
  });
  if (updated) VLOG_INFO(kPeers, "🔧 Updated score for {} → {}", node_id, *updated);
}

bool PeerManager::admit_bytes(const std::string& node_id, std::uint64_t bytes) {
  std::shared_ptr<SharedQosBucket> bucket;
  peers_.update(node_id, [&](PeerInfo& p) { bucket = p.qos_bucket; });
  if (!bucket) return true;
  std::lock_guard lock(bucket->mutex);
  return bucket->bucket.try_consume(static_cast<double>(bytes), now_());
}

std::vector<PeerInfo> PeerManager::active_peers(PeerClock::duration max_age) const {
  const auto t = now_();
  std::vector<PeerInfo> out;
  peers_.for_each([&](const std::string&, const PeerInfo& p) {
    if (p.is_active_within(max_age, t)) out.push_back(p);
  });
  return out;
}

std::shared_ptr<QuicConnection> PeerManager::peer_connection(const std::string& node_id) const {
  auto peer = peers_.get(node_id);
  if (!peer || !peer->quic_state) return nullptr;
  return peer->quic_state->connection;
}

std::optional<PeerInfo> PeerManager::remove_peer(const std::string& node_id) {
  auto removed = peers_.erase(node_id);
  contacts_->forget(node_id);
  return removed;
}

runtime::Task<void> PeerManager::mark_disconnected(std::string node_id) {
  enum class Decision { keep, remove };
  Decision decision = Decision::keep;
  const auto t = now_();
  peers_.update(node_id, [&](PeerInfo& p) {
    if (connection_open(p.quic_state)) {
      const auto seen = p.last_seen();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t > seen ? t - seen : PeerClock::duration::zero());
      if (secs <= kOpenConnectionGrace) {
        VLOG_INFO(kPeers, "[mark_disconnected] Active connection exists for {} (last_seen={}s ago); skip removing QUIC state",
                  node_id, secs.count());
        decision = Decision::keep;
        return;
      }
      VLOG_WARN(kPeers,
                "[mark_disconnected] Connection for {} has close_reason=None but last_seen={}s ago — clearing "
                "connection (addr preserved)",
                node_id, secs.count());
      p.quic_state->connection.reset();
      decision = Decision::remove;
      return;
    }
    if (p.quic_state && p.quic_state->connection) p.quic_state->connection.reset();
    VLOG_INFO(kPeers, "🔌 Cleared dead QUIC connection for peer {} (addr preserved for reconnect)", node_id);
    decision = Decision::remove;
  });
  auto transport = transport_();
  if (!transport) co_return;
  if (decision == Decision::keep) {
    auto table = co_await transport->active_connections.read();
    auto it = table->find(node_id);
    if (it != table->end() && it->second && it->second->close_reason()) decision = Decision::remove;
  }
  if (decision == Decision::keep) co_return;
  std::shared_ptr<QuicConnection> removed;
  {
    auto table = co_await transport->active_connections.write();
    auto it = table->find(node_id);
    if (it != table->end()) {
      removed = std::move(it->second);
      table->erase(it);
    }
  }
  if (removed) VLOG_INFO(kPeers, "🧹 [mark_disconnected] Removed {} from active_connections", node_id);
}

}  // namespace velta::network
