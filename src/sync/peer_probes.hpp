#pragma once
// What the sync code asks one peer over HTTP: its tip (last block slot, block height) from four
// routes tried in order, its latest block hash, a JSON document with curl as a second path, and
// blocks by slot range, height range or hash. Every in-process request passes the sync gate.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::sync {

inline constexpr std::string_view kSyncLogTarget = "velta_blockchain::sync::auto_sync";

inline constexpr auto kLatestHashProbeTimeout = std::chrono::seconds(2);
inline constexpr auto kPeerJsonProbeTimeout = std::chrono::seconds(3);
inline constexpr auto kBlockByHashTimeout = std::chrono::seconds(5);
inline constexpr auto kBlocksBySlotTimeout = std::chrono::seconds(10);
inline constexpr auto kBlocksByHeightTimeout = std::chrono::seconds(15);
inline constexpr std::uint64_t kSyncMaxBlocksPerRequest = 2000;
inline constexpr std::uint64_t kSyncMaxBlocksPerRequestLowResource = 250;
inline constexpr std::uint64_t kSyncMinBlocksPerRequest = 16;

// (last block slot, block height); (0, 0) is an empty chain.
using PeerTip = std::pair<std::uint64_t, std::uint64_t>;

// Trimmed; one leading "http://" or "https://" (case-sensitive) dropped; everything up to the
// last '@' dropped; trailing '/' dropped. May be empty.
std::string normalize_peer_address(std::string_view text);

// One VELTA_SYNC_HTTP_EXTRA_PEERS entry: trimmed, every leading "http://" then "https://" and
// the trailing '/' removed, split at the last '@' into node id and address when both trimmed
// sides are non-empty. Nothing when no address is left.
struct SyncPeerEntry {
  std::string address;
  std::optional<std::string> node_id;
  bool operator==(const SyncPeerEntry&) const = default;
};
std::optional<SyncPeerEntry> normalize_sync_peer_entry(std::string_view entry);

// VELTA_LOW_RESOURCE or VELTA_LOW_RESOURCE_SYNC trimmed "1", "yes" or "true" (any case), or
// NODE_TYPE trimmed "rpc" (any case).
bool is_low_resource_sync();
// VELTA_SYNC_MAX_BLOCKS_PER_REQUEST (trimmed, optional '+') clamped to 16..2000; else 250 in
// low-resource mode and 2000 otherwise.
std::uint64_t sync_max_blocks_per_request();

// The peer's tip from /api/chain_info, /health, /slot, then /ledger/slots (3 s client).
runtime::Task<Result<PeerTip>> probe_peer_json(std::string peer);
// `latest_block_hash` of the peer's /health (2 s client); nothing on any failure.
runtime::Task<std::optional<std::string>> probe_peer_latest_block_hash(std::string peer);
// GET "http://{peer}{path}" as JSON through the gate, falling back to curl; nothing on failure.
runtime::Task<std::optional<nlohmann::json>> curl_json_probe(std::string peer, std::string path,
                                                             std::chrono::nanoseconds timeout);
// The first non-blank string of /node/node_id, node_id, validator_id, pubkey, id (trimmed).
std::optional<std::string> peer_node_id_from_json(const nlohmann::json& document);

// "http://{normalised}/api/blocks_by_slot?from={}&to={}" (10 s), then curl with 10 s.
runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_by_slot(std::string peer, std::uint64_t from,
                                                                          std::uint64_t to);
// "http://{peer}/api/blocks_by_height?from={}&to={}" (15 s), in-process only.
runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_by_height(std::string peer, std::uint64_t from,
                                                                            std::uint64_t to);
// "http://{normalised}/api/block_by_hash?hash={}" (5 s; the hash percent-encoded).
runtime::Task<Result<std::vector<blockchain::Block>>> fetch_block_by_hash(std::string peer, std::string hash);

}  // namespace velta::sync
