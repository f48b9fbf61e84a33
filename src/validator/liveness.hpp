#pragma once
// Liveness of the validator directory: sightings from the receive paths, and the refresh
// stage that settles every other validator's online mark from live peer contact and the last
// sighting, orders the candidates and lays the stored stake totals over them.
//
//   stakes  "val_total:{key text}"  u64 LE: the stake the overlay applies
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "validator/directory.hpp"
#include "validator/discovery.hpp"

namespace velta::storage {
class Store;
}
namespace velta::network {
class PeerManager;
}

namespace velta::validator {

// Sets `last_seen` to now and `is_online` of the first entry of `key`; nothing for an unknown
// key. Waits at most 20 ms for the write lock and drops the sighting when it is busy.
runtime::Task<void> mark_validator_seen(ValidatorSetManager& manager, ValidatorKey key);
// On the process-wide manager; nothing before it exists.
runtime::Task<void> mark_validator_seen(ValidatorKey key);
// The same for a base58 key text (texts that are no key are ignored).
runtime::Task<void> mark_validator_seen_text(std::string id);

// A peer record's activity within this window makes it live.
inline constexpr auto kLiveActivityWindow = std::chrono::seconds(45);
inline constexpr std::uint64_t kDefaultOfflineAfterSecs = 120;

// VALIDATOR_ONLINE_GRACE_SECS (default 0: off) and VALIDATOR_OFFLINE_AFTER_SECS (default 120).
struct LivenessSettings {
  std::uint64_t grace_secs = 0;
  std::uint64_t offline_after_secs = kDefaultOfflineAfterSecs;
};
LivenessSettings read_liveness_settings();

// The node id and the bound validator key of every record with an open QUIC connection or
// activity within 45 s.
std::set<std::string> live_validator_texts(const std::vector<PeerLiveness>& peers);

// Marks every candidate but `self_key_text` online or offline. `uptime` is the manager's.
void mark_liveness(std::vector<ValidatorInfo>& candidates, const std::set<std::string>& live,
                   const LivenessSettings& settings, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::duration uptime, std::string_view self_key_text);

// The "val_total:" records of 8 bytes, in key order; empty without the family.
std::vector<std::pair<std::string, std::uint64_t>> stake_overlay_pairs(const storage::Store& db);
// Each pair sets the stake of the first candidate with its key text, up or down.
void apply_stake_overlay(std::vector<ValidatorInfo>& candidates,
                         const std::vector<std::pair<std::string, std::uint64_t>>& pairs);

// The whole stage over `peers` (may be null) and the manager's database: marks, sort and
// de-duplication, overlay.
runtime::Task<void> liveness_stage(ValidatorSetManager& manager, network::PeerManager* peers,
                                   std::vector<ValidatorInfo>& candidates, std::string_view self_key_text);

}  // namespace velta::validator
