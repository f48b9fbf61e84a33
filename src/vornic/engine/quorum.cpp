#include "vornic/engine/quorum.hpp"

#include <algorithm>
#include <mutex>

#include "validator/static_validators.hpp"

namespace velta::vornic {
namespace {

using QuorumU128 = unsigned __int128;

std::uint64_t quorum_saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

struct QuorumFastForwardCell {
  std::mutex mutex;
  std::optional<QuorumFastForwardRequest> held;
};

QuorumFastForwardCell& quorum_fast_forward_cell() {
  static QuorumFastForwardCell cell;
  return cell;
}

}  // namespace

std::uint64_t two_thirds_threshold(std::uint64_t total) {
  return static_cast<std::uint64_t>((QuorumU128{2} * total + 2) / 3);
}

bool has_two_thirds(std::uint64_t stake, std::uint64_t total) { return total != 0 && stake >= two_thirds_threshold(total); }

bool is_fast_track(std::uint64_t best, std::uint64_t total) { return QuorumU128{5} * best > QuorumU128{4} * total; }

std::vector<QuorumTallyEntry> tally_yes_votes(const std::vector<SignedVote>& votes,
                                              const std::map<Ed25519PublicKeyBytes, std::uint64_t>& stake_map) {
  std::vector<QuorumTallyEntry> entries;
  for (const auto& vote : votes) {
    if (!vote.is_yes) continue;
    auto stake = stake_map.find(vote.validator);
    if (stake == stake_map.end() || stake->second == 0) continue;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&vote](const QuorumTallyEntry& e) { return e.block_hash == vote.block_hash; });
    if (it == entries.end()) {
      entries.push_back(QuorumTallyEntry{vote.block_hash, vote.parent_hash, 0, {}});
      it = std::prev(entries.end());
    }
    it->stake = quorum_saturating_add(it->stake, stake->second);
    it->voters.push_back(vote.validator);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const QuorumTallyEntry& a, const QuorumTallyEntry& b) {
    if (a.stake != b.stake) return a.stake > b.stake;
    return a.block_hash < b.block_hash;
  });
  return entries;
}

StakeDenominator stake_denominator_of(const std::vector<genesis::ValidatorInfo>&, const ConfiguredValidators&) {
  return {};  // STAND-IN
}

runtime::Task<std::optional<StakeDenominator>> compute_stake_denominator(VornicBft&, const ConfiguredValidators&) {
  co_return std::nullopt;  // STAND-IN
}

runtime::Task<std::optional<StakeDenominator>> compute_stake_denominator(VornicBft& engine) {
  const ConfiguredValidators configured = validator::static_validator_set();
  auto pass = compute_stake_denominator(engine, configured);
  auto result = co_await std::move(pass);
  co_return result;
}

runtime::Task<std::optional<SlotQuorum>> decide_slot_quorum(VornicBft&, std::uint64_t, const StakeDenominator&,
                                                            const QuorumGate&) {
  co_return std::nullopt;  // STAND-IN
}

void request_quorum_snapshot_fast_forward(std::uint64_t slot, const std::string& hash, std::uint64_t stake,
                                          std::uint64_t total) {
  if (slot == 0 || total == 0 || hash.empty() || stake < two_thirds_threshold(total)) return;
  auto& cell = quorum_fast_forward_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.held && (cell.held->slot > slot || (cell.held->slot == slot && cell.held->stake >= stake))) return;
  cell.held = QuorumFastForwardRequest{slot, hash, stake, total};
}

std::optional<QuorumFastForwardRequest> pending_quorum_snapshot_fast_forward() {
  auto& cell = quorum_fast_forward_cell();
  std::lock_guard lock(cell.mutex);
  return cell.held;
}

bool clear_quorum_snapshot_fast_forward(std::uint64_t slot, const std::string& hash) {
  auto& cell = quorum_fast_forward_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.held || cell.held->slot != slot || cell.held->hash != hash) return false;
  cell.held.reset();
  return true;
}

}  // namespace velta::vornic
