#pragma once
// Where the HTTP vote and block relays post: the relay peers the operator configured, and the
// consensus port of every recently active peer of the registry.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace velta::network {

class PeerInfo;
class PeerManager;

// The consensus port assumed for a configured relay peer written without one.
inline constexpr std::uint16_t kConsensusHttpDefaultPort = 8901;
inline constexpr std::string_view kVoteRelayPath = "/consensus/votes/relay";
inline constexpr std::string_view kBlockRelayPath = "/consensus/blocks/relay";

// The host[:port] of one configured entry: blanks and quotes trimmed, user part, scheme and
// path cut, ":8901" added when there is no ':'. Empty when nothing is left.
std::optional<std::string> relay_peer_authority(std::string_view entry);
// "http://{authority}/consensus/blocks/relay" of an entry.
std::optional<std::string> block_relay_url(std::string_view entry);

// The configured vote relay URLs: VELTA_HTTP_VOTE_RELAY_PEERS, VELTA_SYNC_HTTP_EXTRA_PEERS and
// VELTA_RECOVERY_SNAPSHOT_PEERS merged. Read at each call.
std::vector<std::string> http_vote_relay_targets();
// The configured block relay URLs: VELTA_HTTP_BLOCK_RELAY_PEERS when set and not blank, else
// VELTA_HTTP_VOTE_RELAY_PEERS; the sync and recovery lists only when those yield nothing.
std::set<std::string> http_block_relay_peers();

// The HTTP port of the node whose QUIC port is `quic_port`, by the fixed port map; empty for
// ports below 100 that the map does not name.
std::optional<std::uint16_t> http_port_for_quic_port(std::uint16_t quic_port);

// The relay URL with `path` of one registry record, or empty when it has no usable host or port.
std::optional<std::string> peer_relay_url(const PeerInfo& peer, std::string_view path);

// Seeds plus the URLs of `peers`, without duplicates.
std::vector<std::string> merge_relay_targets(const std::vector<std::string>& seeds, const std::vector<PeerInfo>& peers,
                                             std::string_view path);

// The lists the relays use: the seeds above plus the registry's peers active within 600 s
// (none when no registry is installed).
runtime::Task<std::vector<std::string>> collect_vote_relay_targets();
runtime::Task<std::vector<std::string>> collect_block_relay_targets();

}  // namespace velta::network
