#pragma once
// One refresh cycle of the validator directory: discovery, the stake-derived validators of the
// Quellon manager, static pruning, the liveness cleanup, the merge with the cached set, the own
// entry (self-heal, auto-stake, self-online), the liveness marks, ordering and stake overlay,
// then persistence, commit, announcements and, after a commit, the staking-epoch stage. A cycle
// works on copies and takes the set's write lock only for the commit; cycles may overlap and
// the later commit wins.
#include <memory>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"
#include "validator/refresh_commit.hpp"

namespace velta::quellon {
struct ValidatorCache;
}

namespace velta::validator {

// The stake-derived validators of the cache, in cache order; entries whose identity is not a
// valid key are skipped with a warning.
std::vector<ValidatorInfo> quellon_validator_infos(const quellon::ValidatorCache& cache);

// Merges stake-derived validators into the candidates: a known key's stake is only raised and
// its online flag only set; other keys are appended.
void merge_stake_derived(std::vector<ValidatorInfo>& candidates, const std::vector<ValidatorInfo>& derived);

// Merges the cached entries into the candidates: a candidate wins for its key and inherits the
// cached signing key and sighting it lacks; other cached entries stay when the static set
// allows their key.
std::vector<ValidatorInfo> merge_cached_set(std::vector<ValidatorInfo> candidates, const std::vector<ValidatorInfo>& cached,
                                            const StaticValidatorSet& static_set);

// Sorted by key bytes (stable); of equal keys the first stays.
void sort_and_dedupe(std::vector<ValidatorInfo>& candidates);

// Errors: those of commit_refreshed_set.
runtime::Task<Status> refresh_validator_set(std::shared_ptr<ValidatorSetManager> manager,
                                            std::shared_ptr<network::GossipNetworkGDP> gossip, bool startup,
                                            RefreshIdentity identity);
// With process_refresh_identity().
runtime::Task<Status> refresh_validator_set(std::shared_ptr<ValidatorSetManager> manager,
                                            std::shared_ptr<network::GossipNetworkGDP> gossip, bool startup);

}  // namespace velta::validator
