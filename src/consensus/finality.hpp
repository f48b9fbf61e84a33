#pragma once
// Finality vote de-duplication: each validator is counted once per (slot, block), each
// block's stake adds up per slot, and a slot is confirmed once one of its blocks holds more
// than half of the total stake. Bounded by the manager's prune and by its own hard cap. No
// lock of its own: the consensus manager owns it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "consensus/keys.hpp"
#include "consensus/manager_config.hpp"

namespace velta::consensus {

inline constexpr std::size_t VOTE_DEDUP_HARD_CAP = 2200;
inline constexpr std::uint64_t VOTE_DEDUP_KEEP_SLOTS = 4096;
inline constexpr std::uint64_t FINALITY_PRUNE_KEEP_SLOTS = 100;

// A hash or key text as 32 bytes: exactly 64 characters are read as hexadecimal (either
// case, no fallback), any other length as base58. Anything else, or a length other than 32
// bytes, is logged at error level and gives nothing.
std::optional<Hash32> decode_hash(std::string_view text);

struct SlotBlock {
  std::uint64_t slot = 0;
  Hash32 block{};
  bool operator==(const SlotBlock&) const = default;
};
struct SlotBlockHasher {
  std::size_t operator()(const SlotBlock& key) const noexcept {
    return Hash32Hasher{}(key.block) ^ (static_cast<std::size_t>(key.slot) * 0x9e3779b97f4a7c15ULL);
  }
};

class FinalityTracker {
 public:
  using ValidatorSet = std::unordered_set<ValidatorId, Hash32Hasher>;

  explicit FinalityTracker(ConsensusManagerConfig config = {}) : config_(config) {}

  // Counts one validator's vote for (slot, block). True only when this vote confirmed the
  // slot. `block_hash` and `validator_id` are hash texts (see decode_hash); malformed ones,
  // an empty validator id and repeats are logged and answered false without a change.
  bool process_vote_deduped(std::uint64_t slot, std::string_view block_hash, std::uint64_t stake,
                            std::uint64_t total_stake, std::string_view validator_id);

  const std::unordered_map<std::uint64_t, bool>& confirmed_slots() const { return confirmed_slots_; }
  const std::unordered_map<SlotBlock, std::uint64_t, SlotBlockHasher>& block_weights() const { return block_weights_; }
  const std::unordered_map<SlotBlock, ValidatorSet, SlotBlockHasher>& vote_dedup() const { return vote_dedup_; }
  const ConsensusManagerConfig& config() const { return config_; }

 private:
  friend void prune_finality_tracker(FinalityTracker& tracker, std::uint64_t slot);

  std::unordered_map<std::uint64_t, bool> confirmed_slots_;
  std::unordered_map<SlotBlock, std::uint64_t, SlotBlockHasher> block_weights_;
  std::unordered_map<SlotBlock, ValidatorSet, SlotBlockHasher> vote_dedup_;
  ConsensusManagerConfig config_;
};

// Removes from all three maps every entry whose slot lies more than 100 slots below `slot`.
void prune_finality_tracker(FinalityTracker& tracker, std::uint64_t slot);

}  // namespace velta::consensus
