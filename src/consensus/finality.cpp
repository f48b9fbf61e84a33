#include "consensus/finality.hpp"

#include <limits>
#include <string>

#include "util/base58.hpp"
#include "util/debug_text.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::consensus {
namespace {

// The first `n` characters of UTF-8 text (a byte that starts no well-formed sequence counts
// as one character).
std::string_view finality_char_prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size() && chars < n; ++chars) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t len = byte < 0x80 ? 1 : util::utf8_sequence_length(text, i);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

template <class Map>
void finality_erase_below(Map& map, std::uint64_t bound) {
  std::erase_if(map, [bound](const auto& entry) { return entry.first.slot < bound; });
}

}  // namespace

std::optional<Hash32> decode_hash(std::string_view text) {
  Hash32 out{};
  bool ok = false;
  if (text.size() == 64) {
    ok = util::hex_decode_into(text, out).has_value();
  } else if (auto bytes = util::base58_decode(text); bytes && bytes->size() == out.size()) {
    std::copy(bytes->begin(), bytes->end(), out.begin());
    ok = true;
  }
  if (ok) return out;
  VLOG_ERROR(kLogTarget, "decode_hash: malformed hash input (len={}, value={}), rejecting", text.size(),
             util::debug_quote(finality_char_prefix(text, 16)));
  return std::nullopt;
}

bool FinalityTracker::process_vote_deduped(std::uint64_t slot, std::string_view block_hash, std::uint64_t stake,
                                           std::uint64_t total_stake, std::string_view validator_id) {
  if (validator_id.empty()) {
    VLOG_ERROR(kLogTarget,
               "[SECURITY] process_vote_deduped called with empty validator_id for slot {} — vote rejected to prevent "
               "dedup bypass",
               slot);
    return false;
  }
  const auto block = decode_hash(block_hash);
  if (!block) {
    VLOG_WARN(kLogTarget, "[FINALITY] process_vote_deduped: malformed block_hash for slot {} — vote rejected", slot);
    return false;
  }
  const auto validator = decode_hash(validator_id);
  if (!validator) {
    VLOG_WARN(kLogTarget, "[FINALITY] process_vote_deduped: malformed validator_id for slot {} — vote rejected", slot);
    return false;
  }
  const SlotBlock key{slot, *block};
  if (!vote_dedup_[key].insert(*validator).second) {
    VLOG_DEBUG(kLogTarget, "[FINALITY] Duplicate vote from validator for slot {} — ignored", slot);
    return false;
  }
  if (vote_dedup_.size() > VOTE_DEDUP_HARD_CAP) {
    const std::uint64_t horizon = slot >= VOTE_DEDUP_KEEP_SLOTS ? slot - VOTE_DEDUP_KEEP_SLOTS : 0;
    finality_erase_below(vote_dedup_, horizon);
    finality_erase_below(block_weights_, horizon);
    VLOG_WARN(kLogTarget, "[ATTESTATION] vote_dedup hard-capped: pruned entries below slot {} (current_slot={})",
              horizon, slot);
  }
  std::uint64_t& weight = block_weights_[key];
  weight = weight > std::numeric_limits<std::uint64_t>::max() - stake ? std::numeric_limits<std::uint64_t>::max()
                                                                      : weight + stake;
  const std::uint64_t w = weight;
  if (total_stake == 0) return false;
  const bool confirms = w > total_stake / 2;
  if (!confirms && w == 0) return false;
  if (auto it = confirmed_slots_.find(slot); it != confirmed_slots_.end() && it->second) return false;
  confirmed_slots_[slot] = confirms;
  if (!confirms) return false;
  VLOG_DEBUG(kLogTarget, "Slot {} CONFIRMED (weight {}/{})", slot, w, total_stake);
  return true;
}

void prune_finality_tracker(FinalityTracker& tracker, std::uint64_t slot) {
  const std::uint64_t bound = slot >= FINALITY_PRUNE_KEEP_SLOTS ? slot - FINALITY_PRUNE_KEEP_SLOTS : 0;
  std::erase_if(tracker.confirmed_slots_, [bound](const auto& entry) { return entry.first < bound; });
  finality_erase_below(tracker.block_weights_, bound);
  finality_erase_below(tracker.vote_dedup_, bound);
}

}  // namespace velta::consensus
