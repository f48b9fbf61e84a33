#pragma once
// The versioned peer handshake on a connection's first bidirectional stream: the connecting
// side (handshake_client) sends one request and reads one response, the accepting side
// (respond_handshake) reads the request and answers only when every check passes. Each side
// checks the other's clock, cluster, protocol version, genesis, consensus parameters, key and
// signature, and (when the transport saw the peer's certificate) that the signed certificate
// hash is the one the connection presented. On success both record the peer in the registry
// and run the follow-up (handshake_follow_up.hpp).
//
// What the handshake needs of the rest of the node arrives in a HandshakeContext, so that the
// network layer depends on no validator, genesis or storage code: node_handshake_context()
// (handshake_context.hpp) fills it for the running node, tests fill it by hand.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "network/handshake_messages.hpp"
#include "network/peer_addresses.hpp"
#include "network/peer_registry_hooks.hpp"
#include "network/pin_store.hpp"
#include "network/quic_connection.hpp"
#include "network/socket_addr.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/lru_map.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;

inline constexpr std::uint64_t kHandshakeMaxClockSkewSecs = 60;
inline constexpr std::uint64_t kSlotZeroToleranceMs = 1'000;
inline constexpr std::size_t kHandshakeReplayCacheCapacity = 65'537;
inline constexpr std::uint64_t kQosStakeThreshold = 100'000;

struct ReplayKeyHash {
  std::size_t operator()(const std::array<std::uint8_t, 64>& key) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};

// The (node key, nonce) pairs of accepted-for-checking requests; the oldest leaves first, a hit
// does not refresh an entry, nothing expires by time.
class HandshakeReplayCache {
 public:
  explicit HandshakeReplayCache(std::size_t capacity = kHandshakeReplayCacheCapacity);
  // False when the pair was present; otherwise records it.
  runtime::Task<bool> check_and_insert(const Bytes32& node_pubkey, const Bytes32& nonce);

 private:
  runtime::RwLock<util::LruMap<std::array<std::uint8_t, 64>, bool, ReplayKeyHash>> entries_;
};

// HANDSHAKE_REPLAY_CACHE.
HandshakeReplayCache& handshake_replay_cache();

// A receive half that one task takes out exactly once.
class RecvSlot {
 public:
  explicit RecvSlot(std::unique_ptr<RecvStream> stream) : stream_(std::move(stream)) {}
  // Null once taken.
  std::unique_ptr<RecvStream> take();

 private:
  std::mutex mutex_;
  std::unique_ptr<RecvStream> stream_;
};

struct HandshakeContext {
  // This node's chain: decoded genesis hash, slot-zero time (0: unknown), slot length, slots per
  // epoch, the cluster identifier and the consensus-configuration fingerprint for protocol 7
  // and a genesis hash.
  Bytes32 genesis_hash{};
  std::uint64_t slot_zero_unix_ms = 0;
  std::uint64_t slot_duration_ms = 400;
  std::uint64_t slots_per_epoch = 172'800;
  Bytes32 cluster_id{};
  std::function<Bytes32(const Bytes32& genesis_hash)> config_fingerprint;
  HandshakeSettings settings;
  // Wall clock in whole seconds since the Unix epoch.
  std::function<std::uint64_t()> unix_now_secs = unix_time_secs;

  // The validator allowlist on a peer id; empty admits every peer.
  std::function<bool(const std::string& peer_id)> allowlisted;
  // The stake of the first validator-list entry whose key is the peer id; 0 for none.
  std::function<runtime::Task<std::uint64_t>(std::string peer_id)> validator_stake;
  // Sends the consensus messages queued while no peer was connected.
  std::function<runtime::Task<void>()> flush_consensus_queue;
  // The client's broadcast: copies the validator set (awaited) and spawns its broadcast.
  std::function<runtime::Task<void>()> client_validator_broadcast;
  // The server's: copies the set and, unless it is empty, broadcasts it (awaited).
  std::function<runtime::Task<void>()> server_validator_broadcast;
  // Checks the reachability of a confirmed external address.
  std::function<runtime::Task<void>()> reachability_probe;
  // Starts a task the handshake does not wait for; the caller's task group owns it.
  std::function<void(runtime::Task<void>)> spawn;

  // Process-wide by default.
  ExternalAddrEvidence* evidence = &external_addr_evidence();
  HandshakeReplayCache* replay_cache = &handshake_replay_cache();
  // Identity-binding and allowlist rejections; the health report shows this count.
  std::atomic<std::uint64_t>* identity_failures = &IDENTITY_BINDING_FAILURES;
};

// "{label}: ... mismatch" texts for the first parameter that differs from this node's; none when
// all match.
std::optional<std::string> check_consensus_params(std::string_view label, const HandshakeContext& ctx,
                                                  const Bytes32& genesis_hash, std::uint64_t slot_zero_unix_ms,
                                                  std::uint64_t slot_duration_ms, std::uint64_t ticks_per_slot,
                                                  std::uint64_t slots_per_epoch, const Bytes32& config_fingerprint);

// The signed request for the peer at `peer_ip`, with a fresh nonce and the current time.
HandshakeRequest build_handshake_request(const crypto::Ed25519KeyPair& identity, const IpAddr& peer_ip,
                                         const std::optional<std::string>& advertised_quic_addr,
                                         const std::optional<Bytes32>& local_cert_hash, const HandshakeContext& ctx);

// The signed response to `request`'s nonce and timestamp for the client at `peer_addr`.
HandshakeResponse build_handshake_response(const crypto::Ed25519KeyPair& identity, const Bytes32& nonce,
                                           std::uint64_t timestamp, const SocketAddr& peer_addr,
                                           const std::optional<std::string>& advertised_quic_addr,
                                           std::uint16_t actual_quic_port,
                                           const std::optional<Bytes32>& local_cert_hash, const HandshakeContext& ctx);

struct HandshakeClientArgs {
  std::optional<std::string> advertised_quic_addr;
  SocketAddr peer_addr;
  std::unique_ptr<SendStream> send;
  std::shared_ptr<RecvSlot> recv;
  std::shared_ptr<const crypto::Ed25519KeyPair> identity;
  std::shared_ptr<PeerManager> peers;
  StorageHandle storage;  // saves the peer list after a passed handshake; null: not saved
  std::optional<Bytes32> local_cert_hash;
  std::optional<Bytes32> observed_peer_cert_hash;
};

// The peer's response once every check passed and the peer is recorded; else the first
// failure's text. No time limit of its own beyond the 30 s read.
runtime::Task<Result<HandshakeResponse, std::string>> handshake_client(HandshakeClientArgs args,
                                                                       std::shared_ptr<const HandshakeContext> ctx);

struct HandshakeServerArgs {
  std::unique_ptr<SendStream> send;
  std::shared_ptr<RecvSlot> recv;
  SocketAddr peer_addr;
  std::optional<std::string> advertised_quic_addr;
  std::shared_ptr<const crypto::Ed25519KeyPair> identity;
  std::shared_ptr<PeerManager> peers;
  StorageHandle storage;  // handed to the follow-up's registration
  std::uint16_t actual_quic_port = 0;
  std::optional<Bytes32> local_cert_hash;
  std::optional<Bytes32> observed_peer_cert_hash;
};

// The client's request once every check passed, the peer is recorded and the response is
// written; else the first failure's text (nothing is written). Reads for at most 60 s.
runtime::Task<Result<HandshakeRequest, std::string>> respond_handshake(HandshakeServerArgs args,
                                                                       std::shared_ptr<const HandshakeContext> ctx);

}  // namespace velta::network
