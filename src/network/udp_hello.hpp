#pragma once
// Handling of a UDP hello received on the gossip socket, inside the receive loop: the
// registry records it, a reachable unknown-to-QUIC sender is dialled in a background task, a
// validator missing from the set (or on the first pass) gossips its own record as a
// ValidatorSetDelta, and the sender gets one hello in return at most every 30 s. Each step has
// its own gate; a hello from one IP is handled at most once every 5 s.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "crypto/ed25519.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_error.hpp"
#include "network/gossip_message.hpp"
#include "network/quic_connect_retry.hpp"
#include "network/quic_connection.hpp"
#include "network/socket_addr.hpp"
#include "node/config.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::validator {
class ValidatorSetManager;
}

namespace velta::network {

class PeerManager;
class UdpSocket;

inline constexpr auto kHelloRateWindow = std::chrono::seconds(5);
inline constexpr auto kHelloRateForget = std::chrono::seconds(30);
inline constexpr auto kReciprocalHelloSpacing = std::chrono::seconds(30);
inline constexpr auto kReciprocalHelloForget = std::chrono::seconds(120);
inline constexpr std::size_t kReciprocalHelloSweepAbove = 5'000;
inline constexpr std::uint64_t kHelloDialJitterMs = 500;

// The rate-limit tables and self-delta memory of the hello handler (process-wide in the node).
struct UdpHelloState {
  std::mutex mutex;
  std::map<std::string, runtime::Clock::time_point> hello_rate_limit;         // HELLO_RATE_LIMIT, by IP text
  std::map<std::string, runtime::Clock::time_point> reciprocal_hello_limit;  // RECIPROCAL_HELLO_LIMIT, by IP text
  std::set<std::string> opportunistic_delta_keys;                           // OPPORTUNISTIC_DELTA_KEYS
  bool opportunistic_first_pass_done = false;                              // OPPORTUNISTIC_FIRST_PASS_DONE
};
UdpHelloState& udp_hello_state();

// What the handler reaches; unset members take the process-wide services.
struct UdpHelloServices {
  // The peer registry; null while it is not installed (the registry steps are skipped).
  std::shared_ptr<PeerManager> peers;
  std::function<bool()> udp_allowed;                                   // VELTA_ALLOW_UDP_GOSSIP
  std::function<std::string()> own_id;                                 // get_node_id
  std::function<std::shared_ptr<validator::ValidatorSetManager>()> validators;  // the directory, once installed
  std::function<std::optional<std::uint64_t>(const std::string&)> static_stake_of;  // unset: no static stakes
  std::function<std::shared_ptr<const crypto::Ed25519KeyPair>()> key_pair;         // node_keypair
  std::function<std::optional<node::NodeConfig>()> cached_config;                 // empty: none cached
  std::function<runtime::Task<Result<void, GossipError>>(GossipMessage)> broadcast;  // broadcast_gossip
  std::function<std::shared_ptr<UdpSocket>()> socket;                             // the gossip socket, if bound
  // Starts a background task; false when refused. Unset: no dial is started.
  std::function<bool(runtime::Task<void>)> spawn;
  // The QUIC dial of an announced peer; unset: dial_from_hello.
  std::function<runtime::Task<void>(std::string sender, SocketAddr dial)> dial;
  // One connect attempt of dial_from_hello (no handshake); unset: endpoint_retry_connect.
  RetryConnect connect;
  // The client handshake and admission on the connection dial_from_hello opened
  // (handshake_new_connection); unset: the connection is dropped as not admitted.
  std::function<runtime::Task<Status>(std::shared_ptr<QuicConnection>)> admit_connection;
  // The random dial delay in ms (below kHelloDialJitterMs); unset: a random one.
  std::function<std::uint64_t()> dial_jitter_ms;
};

// The self-delta record: keys in alphabetical order.
std::string self_delta_json(const crypto::Ed25519KeyPair& key_pair, const std::string& node_id, std::uint64_t stake,
                            std::uint64_t epoch);

class UdpHelloHandler {
 public:
  explicit UdpHelloHandler(UdpHelloServices services, UdpHelloState& state = udp_hello_state());

  runtime::Task<void> handle_udp_hello(SocketAddr source, Bytes payload);

  // Waits the dial delay, connects to `dial` and hands the connection to the admission
  // (handshake, registration); every failure is logged.
  runtime::Task<void> dial_from_hello(std::string sender, SocketAddr dial);

 private:
  bool admit(const SocketAddr& source, runtime::Clock::time_point now);
  void maybe_dial(const SocketAddr& source, const UdpHello& hello);
  runtime::Task<void> self_delta();
  runtime::Task<void> reciprocate(SocketAddr source, runtime::Clock::time_point now);

  UdpHelloServices services_;
  UdpHelloState& state_;
};

}  // namespace velta::network
