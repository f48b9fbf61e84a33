#pragma once
// The process-wide validator-set manager as the vote path reaches it: its refresh from the
// network, the size of its cached set and the vote credit of its inner Quellon validator
// manager. Node assembly installs the manager; until then the vote path works from the
// engine's own validator set, and a refresh after a leader mismatch cannot start.
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::vornic {

class ValidatorSetManager {
 public:
  virtual ~ValidatorSetManager() = default;
  // Refreshes the validator set from the network.
  virtual runtime::Task<Status> refresh_validator_set() = 0;
  // Validators in the cached set (0 when it is empty).
  virtual runtime::Task<std::size_t> cached_validator_count() = 0;
  // Whether the inner Quellon validator manager is present; without it no credit is given.
  virtual bool has_quellon_manager() const = 0;
  // Credits the voter's vote account ("Validator {} not found" when it has none).
  virtual runtime::Task<Status> credit_validator_vote(std::string block_hash, std::string voter_id, std::uint64_t slot,
                                                      std::uint64_t now_secs) = 0;
};

// The installed manager, or null.
std::shared_ptr<ValidatorSetManager> get_validator_set_manager();
// Installs (or, with null, removes) the process-wide manager.
void set_validator_set_manager(std::shared_ptr<ValidatorSetManager> manager);

}  // namespace velta::vornic
