#pragma once
// The quorum rule of a finalization pass: the stake denominator (computed once per pass), the
// YES-stake tally of one slot with its best block, and the two-thirds and fast-track tests.
// Also the process-wide quorum snapshot fast-forward request that block production reads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "genesis/validator_set.hpp"
#include "validator/directory.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/quorum_threshold.hpp"

namespace velta::vornic {

// The wait for the engine's validator_set when no validator-set manager is installed.
inline constexpr auto QUORUM_VALIDATOR_SET_TIMEOUT = std::chrono::seconds(1);

// The validator keys the configuration lists (validator::static_validator_set); absent when
// it does not restrict the set. validator::key_allowed is the membership test.
using ConfiguredValidators = validator::StaticValidatorSet;

// The counted validators of one pass.
struct StakeDenominator {
  std::map<Ed25519PublicKeyBytes, std::uint64_t> stake_map;  // effective stake, counted validators only
  std::uint64_t total_registered_stake = 0;                  // saturating sum
  std::size_t total_count = 0;
  std::size_t ghost_count = 0;  // excluded because the configuration does not name them
};

// The denominator over a validator list, in list order: non-configured validators are
// excluded with a warning (and counted as ghosts), validators below the minimum stake are
// skipped silently. Logs the ghost summary and the totals.
StakeDenominator stake_denominator_of(const std::vector<genesis::ValidatorInfo>& validators,
                                      const ConfiguredValidators& configured);

// The denominator of a pass: the validator-set manager's cached list, else the engine's
// validator_set (1 s for its read lock when no manager is installed). Empty when the pass must
// stop: the list lock timed out, or the total is 0 (logged at error).
runtime::Task<std::optional<StakeDenominator>> compute_stake_denominator(VornicBft& engine,
                                                                        const ConfiguredValidators& configured);
// The same with the configured set of the loaded configuration.
runtime::Task<std::optional<StakeDenominator>> compute_stake_denominator(VornicBft& engine);

// The YES stake behind one block of a slot.
struct QuorumTallyEntry {
  Hash32 block_hash{};
  Hash32 parent_hash{};  // from the first counted vote for the block
  std::uint64_t stake = 0;
  std::vector<Ed25519PublicKeyBytes> voters;  // in vote order
};

// The entries of the counted YES votes, stake descending, then block hash ascending.
std::vector<QuorumTallyEntry> tally_yes_votes(const std::vector<SignedVote>& votes,
                                              const std::map<Ed25519PublicKeyBytes, std::uint64_t>& stake_map);

// The consensus manager's extra gate on a qualifying block (block hash, total stake); an
// empty function asks the registry's fork_choice_supermajority (which passes every block while
// the expiring-lockout switch is off).
using QuorumGate = std::function<bool(const Hash32& block_hash, std::uint64_t total)>;

struct SlotQuorum {
  QuorumTallyEntry best;
  bool fast_track = false;
  bool standard = false;
  bool quorum = false;  // (standard or fast track) and the gate
};

// The decision for one candidate slot: empty when the slot has no counted YES stake;
// otherwise the best entry with its flags, after the check, audit and not-supermajority lines.
runtime::Task<std::optional<SlotQuorum>> decide_slot_quorum(VornicBft& engine, std::uint64_t slot,
                                                            const StakeDenominator& denominator,
                                                            const QuorumGate& gate = {});

// A held request that block production fast-forwards to a quorum-backed snapshot.
struct QuorumFastForwardRequest {
  std::uint64_t slot = 0;
  std::string hash;
  std::uint64_t stake = 0;
  std::uint64_t total = 0;
  bool operator==(const QuorumFastForwardRequest&) const = default;
};

// Records the request when slot and total are not 0, the hash is not empty and stake reaches
// two_thirds_threshold(total); a held request is replaced only by a higher slot, or the same
// slot with more stake.
void request_quorum_snapshot_fast_forward(std::uint64_t slot, const std::string& hash, std::uint64_t stake,
                                          std::uint64_t total);
// The held request, if any.
std::optional<QuorumFastForwardRequest> pending_quorum_snapshot_fast_forward();
// The held request when its slot is above `slot`; a request at or below it stays held.
std::optional<QuorumFastForwardRequest> pending_quorum_checkpoint_above(std::uint64_t slot);
// Drops the held request when it is for (slot, hash); whether it did.
bool clear_quorum_snapshot_fast_forward(std::uint64_t slot, const std::string& hash);

}  // namespace velta::vornic
