#pragma once
// The directory as the peer registry reaches it: a validator's stake by peer id, a copy of the
// set for the snapshot gossip and a refresh. Start-up installs it in the registry's hooks.
#include <memory>

#include "network/peer_registry_hooks.hpp"
#include "validator/directory.hpp"

namespace velta::validator {

class PeerDirectoryView final : public network::PeerValidatorDirectory {
 public:
  explicit PeerDirectoryView(std::shared_ptr<ValidatorSetManager> directory);

  runtime::Task<std::optional<std::uint64_t>> validator_stake(std::string peer_id) override;
  // The list as a JSON array of validator_info_json entries.
  runtime::Task<std::optional<network::ValidatorSetCopy>> copy_set() override;
  // A cycle as after a new peer: never in start-up mode.
  runtime::Task<Status> refresh() override;

 private:
  std::shared_ptr<ValidatorSetManager> directory_;
};

// The view over the process-wide directory; null until the directory exists.
std::shared_ptr<network::PeerValidatorDirectory> process_peer_directory_view();

}  // namespace velta::validator
