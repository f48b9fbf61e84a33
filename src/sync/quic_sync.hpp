#pragma once
// Blocks of a slot range from one peer: HTTP first (with its curl path), then a QUIC sync
// request on the connection the node already holds to that peer, found through the peer
// snapshot by the peer's HTTP address.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {
struct PeerSnapshotCache;
struct QuicTransport;
}  // namespace velta::network

namespace velta::sync {

inline constexpr auto kQuicSyncOpenTimeout = std::chrono::seconds(5);
inline constexpr auto kQuicSyncReplyTimeout = std::chrono::seconds(15);
inline constexpr std::size_t kQuicSyncReplyLimit = 10 * 1024 * 1024;

// The id of the snapshot peer that serves `address` over HTTP: its advertised HTTP port at the IP
// of its QUIC or UDP address, or its QUIC address's IP with the port the port table maps its
// QUIC port to. Nothing for a host name, an IPv6 literal, a busy or missing snapshot.
std::optional<std::string> peer_id_for_http_address(const std::string& address);
std::optional<std::string> peer_id_for_http_address(const std::string& address, network::PeerSnapshotCache* snapshot);

// One RequestBlockRange (from, to) on a new bidirectional stream of the open connection to
// `peer_id`, sent as `sender` (this node's id when empty); the ResyncResponse's blocks (none for
// an empty reply).
runtime::Task<Result<std::vector<blockchain::Block>>> quic_sync_request(std::string peer_id, std::uint64_t from,
                                                                       std::uint64_t to);
runtime::Task<Result<std::vector<blockchain::Block>>> quic_sync_request(std::shared_ptr<network::QuicTransport> transport,
                                                                       std::string sender, std::string peer_id,
                                                                       std::uint64_t from, std::uint64_t to);

// Where the QUIC half finds the peer and its connection; the process-wide ones by default. An
// empty sender is this node's id, looked up when a request is sent.
struct QuicSyncRoute {
  std::shared_ptr<network::PeerSnapshotCache> snapshot;
  std::shared_ptr<network::QuicTransport> transport;
  std::string sender;
  static QuicSyncRoute process();
};

// fetch_blocks_by_slot, then the QUIC sync request; "Peer {} could not provide blocks over HTTP
// or QUIC" when both fail (an HTTP list, even empty, is the answer).
runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer, std::uint64_t from,
                                                                               std::uint64_t to);
runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer, std::uint64_t from,
                                                                               std::uint64_t to, QuicSyncRoute route);

}  // namespace velta::sync
