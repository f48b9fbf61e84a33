#pragma once
// Gossip messages that arrive on QUIC bi-streams: one task per message, with its own
// de-duplication by message id, a short table of acted-on kinds and the re-gossip of a copy
// with the TTL lowered. NewPeer announcements become peer records through mark_discovered.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/gossip_dispatch.hpp"
#include "network/gossip_message.hpp"
#include "network/peer_manager.hpp"
#include "network/quic_connection.hpp"
#include "runtime/task.hpp"
#include "util/lru_map.hpp"

namespace velta::network {

inline constexpr std::size_t kSeenMessageCapacity = 10'000;

// A fresh per-peer bucket: 1,000,000 tokens, refilled at 100,000 per second.
std::shared_ptr<SharedQosBucket> new_peer_token_bucket(PeerClock::time_point now);

// An alias key: begins with "bootstrap_" or contains ':'.
bool is_alias_peer_key(std::string_view key);

// Records `peer_id` at `gossip_addr` (score 50 when new; no new record once the registry is
// full) and removes the alias records whose addresses share its IP.
void mark_discovered(PeerManager& registry, const std::string& peer_id, const SocketAddr& gossip_addr);

class QuicGossipHandler {
 public:
  QuicGossipHandler(std::shared_ptr<GossipDispatcher> dispatcher, std::string own_id);

  // Handles one message received on a bi-stream of `connection` (may be null).
  runtime::Task<void> handle_quic_gossip(GossipMessage message, std::shared_ptr<QuicConnection> connection);

  runtime::Task<void> quic_gossip_tx_task(transaction::Transaction tx);
  runtime::Task<void> quic_gossip_tx_relay_task(transaction::Transaction tx, std::string relay_sender, std::uint8_t ttl);
  runtime::Task<void> peer_gossip_state_task(std::string peer_id, SocketAddr quic_addr, IpAddr chosen_ip);

 private:
  void process_new_peer(const gossip::NewPeer& peer, const std::string& sender,
                        const std::shared_ptr<QuicConnection>& connection);
  bool spawn(runtime::Task<void> task) const;

  std::shared_ptr<GossipDispatcher> dispatcher_;
  std::string own_id_;
  std::mutex seen_mutex_;
  util::LruMap<std::uint64_t, std::chrono::steady_clock::time_point> seen_message_cache_{kSeenMessageCapacity};
};

}  // namespace velta::network
