#pragma once
// Handling of a received Hello: the registry comes to reflect its sender. Echoes of this node's
// own Hello and Hellos with an unusable identity or ports are dropped. With a signed contact
// record of the sender, its addresses come from that record, other records claiming the same
// signed routes are removed and placeholder aliases are merged into the sender's record;
// without one the Hello counts as presence only. The peer list is saved when the registry
// changed. At most once every 5 s a Hello gossips the validator-set snapshot, at most once every
// 10 s it starts a refresh of the validator set.

#include <cstdint>
#include <memory>

#include "network/gossip_codec.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"

namespace velta::network {

class PeerManager;

// The decoded Hello: the sender's node id and its UDP, QUIC and HTTP ports.
using HelloRecord = UdpHello;

inline constexpr std::uint64_t kHelloSnapshotSpacingMs = 5'000;
inline constexpr std::uint64_t kHelloRefreshSpacingMs = 10'000;
inline constexpr std::int32_t kSignedHelloScore = 100;
inline constexpr std::int32_t kPresenceHelloScore = 10;

runtime::Task<void> handle_hello(SocketAddr source, std::shared_ptr<PeerManager> manager, HelloRecord hello);

}  // namespace velta::network
