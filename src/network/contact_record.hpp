#pragma once
// The node's signed contact record and the loop that keeps it published: every 3 s it settles
// the endpoint the node offers (PUBLIC_ENDPOINT or the start-up text, else STUN when directly
// reachable, else a relay peer), signs the record, stores it in the peer registry and
// broadcasts it when it changed or at least every 60 s, each broadcast followed by a signed
// route advertisement.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/address_helpers.hpp"
#include "network/gossip_message.hpp"
#include "network/stun.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::crypto {
struct Ed25519KeyPair;
}

namespace velta::network {

class GossipNetworkGDP;
class PeerManager;

inline constexpr std::uint16_t kContactShredVersion = 2;
inline constexpr auto kContactRefreshPeriod = std::chrono::seconds(3);
inline constexpr auto kContactKeepalive = std::chrono::seconds(60);
inline constexpr auto kContactStunSpacing = std::chrono::seconds(15);
inline constexpr std::uint8_t kContactGossipTtl = 3;

// Reachability modes of the record and their texts.
inline constexpr std::uint8_t kReachabilityDirect = 1;
inline constexpr std::uint8_t kReachabilityBehindNat = 2;
inline constexpr std::array<std::string_view, 5> kReachabilityModeTexts{
    "Unknown", "Direct (publicly reachable)", "BehindNat (outbound dial OK, inbound via mapping/punch)",
    "CGNAT (carrier-grade NAT — inbound impossible without relay)", "NoExternalIp (STUN failed — offline / filtered)"};
std::string_view reachability_mode_text(std::uint8_t mode);

// What the loop reads and calls; the node's values come from node_contact_loop_services.
struct ContactLoopServices {
  EnvRead env = process_env_read();
  // The current reachability mode (0 while not classified).
  std::function<std::uint8_t()> reachability_mode;
  // Whether this node offers the relay service.
  std::function<bool()> relay_capable;
  // The bound interface IP of the reachability record; none without one.
  std::function<std::optional<IpAddr>()> bound_interface_ip;
  // Up to `limit` relay candidates (base58 keys) of the peer registry.
  std::function<std::vector<std::string>(std::size_t limit)> relay_candidates;
  // The STUN resolver (resolve_public_addr).
  std::function<runtime::Task<SocketAddr>(std::shared_ptr<const StunSettings>, SocketAddr fallback)> stun;
  // The endpoint parser (parse_public_endpoint); run on the blocking pool.
  std::function<std::optional<PublicEndpoint>(std::string_view, std::uint16_t, std::uint16_t)> parse_endpoint;
  // The registry's contact upsert; its answer is not used.
  std::function<void(SignedContactInfo)> upsert;
  // A gossip broadcast; the error text on failure.
  std::function<runtime::Task<Result<void, std::string>>(GossipMessage)> broadcast;
  // Milliseconds since the Unix epoch.
  std::function<std::uint64_t()> wallclock_ms;
};

struct ContactLoopSettings {
  std::optional<std::string> public_endpoint;  // fixed at start-up
  std::shared_ptr<const crypto::Ed25519KeyPair> identity;
  std::uint16_t quic_port = 0;
  std::uint16_t udp_port = 0;
  std::uint16_t http_port = 0;
};

// Never returns.
runtime::Task<void> contact_info_refresh_loop(ContactLoopSettings settings, ContactLoopServices services);

// The node's services: the registry's upsert, a broadcast on `gossip`, the STUN resolver and
// the endpoint parser. Until reachability classification exists the mode is 0 (Unknown), the
// node offers no relay and has no relay candidates or bound interface.
ContactLoopServices node_contact_loop_services(std::shared_ptr<PeerManager> peers,
                                               std::shared_ptr<GossipNetworkGDP> gossip);

}  // namespace velta::network
