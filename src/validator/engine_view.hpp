#pragma once
// The directory as the Vornic engine reaches it: its small validator-set manager interface
// over the process's ValidatorSetManager. Start-up installs it with
// vornic::set_validator_set_manager.
#include <memory>

#include "validator/directory.hpp"
#include "vornic/engine/validator_set_manager.hpp"

namespace velta::validator {

class EngineDirectoryView final : public vornic::ValidatorSetManager {
 public:
  explicit EngineDirectoryView(std::shared_ptr<validator::ValidatorSetManager> directory);

  // A cycle as after a leader mismatch: never in start-up mode.
  runtime::Task<Status> refresh_validator_set() override;
  runtime::Task<std::size_t> cached_validator_count() override;
  bool has_quellon_manager() const override;
  // STAND-IN: vote credits come with the vote-credit work; nothing is credited yet.
  runtime::Task<Status> credit_validator_vote(std::string block_hash, std::string voter_id, std::uint64_t slot,
                                              std::uint64_t now_secs) override;

  const std::shared_ptr<validator::ValidatorSetManager>& directory() const { return directory_; }

 private:
  std::shared_ptr<validator::ValidatorSetManager> directory_;
};

}  // namespace velta::validator
