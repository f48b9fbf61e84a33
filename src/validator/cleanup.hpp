#pragma once
// The liveness pass of the refresh: drops duplicate entries, then removes validators without
// a real-time connection to this node, unless the pass is switched off (CLEANUP_DISABLE=1),
// the refresh is in its start-up window, too few peers are reachable (partition guard), or the
// removal alone would leave less than two thirds of the stake (quorum guard). Removed
// validators are marked "offline" in `validator_status`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"

namespace velta::storage {
class Store;
}

namespace velta::validator {

inline constexpr std::uint64_t kDefaultCleanupThresholdSecs = 300;
// A validator entry sighted less than this long ago counts as recent.
inline constexpr auto kCleanupRecentWindow = std::chrono::seconds(45);

// One peer record at the start of the pass.
struct PeerObservation {
  std::string node_id;
  std::optional<std::string> validator_pubkey;
  bool connected = false;  // a live connection, or an entry in the QUIC transport's connection table
  std::uint64_t idle_secs = 0;
};

// What the pass decided: the entries kept (in input order, online marks set) and the keys of
// the input that were removed (in key order).
struct CleanupDecision {
  std::vector<ValidatorInfo> kept;
  std::vector<ValidatorKey> removed;
};

// The pass without its writes. `peers` absent: no peer registry.
CleanupDecision decide_offline_cleanup(std::vector<ValidatorInfo> candidates, std::string_view my_id, bool startup,
                                       const std::optional<std::vector<PeerObservation>>& peers);

// The peer records of the manager's gossip network (absent without one) with the keys of its
// QUIC transport's connection table counting as connected.
runtime::Task<std::optional<std::vector<PeerObservation>>> observe_peers(const ValidatorSetManager& manager);

// Writes key -> value into the named family with default write options. Errors: "Column
// family '{}' not found", "Failed to put key-value pair in column family '{}': {}".
Status put_cf_by_name(storage::Store& db, std::string_view cf_name, ByteView key, ByteView value);

// The whole pass over the manager's peers and database; `my_id` is node_key_text.
runtime::Task<std::vector<ValidatorInfo>> cleanup_offline_validators(std::vector<ValidatorInfo> candidates,
                                                                     const ValidatorSetManager& manager, bool startup,
                                                                     std::string my_id);
runtime::Task<std::vector<ValidatorInfo>> cleanup_offline_validators(std::vector<ValidatorInfo> candidates,
                                                                     const ValidatorSetManager& manager, bool startup);

}  // namespace velta::validator
