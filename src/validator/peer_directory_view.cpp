#include "validator/peer_directory_view.hpp"

#include "util/base58.hpp"
#include "validator/refresh.hpp"

namespace velta::validator {

PeerDirectoryView::PeerDirectoryView(std::shared_ptr<ValidatorSetManager> directory)
    : directory_(std::move(directory)) {}

runtime::Task<std::optional<std::uint64_t>> PeerDirectoryView::validator_stake(std::string peer_id) {
  auto set = co_await directory_->cached_set->read();
  for (const auto& v : set->validators) {
    if (util::base58_encode(v.public_key) == peer_id) co_return v.stake;
  }
  co_return std::nullopt;
}

runtime::Task<std::optional<network::ValidatorSetCopy>> PeerDirectoryView::copy_set() {
  const ValidatorSet set = co_await directory_->get_validator_set();
  network::ValidatorSetCopy copy;
  copy.validators_json = "[";
  for (std::size_t i = 0; i < set.validators.size(); ++i) {
    if (i > 0) copy.validators_json += ',';
    copy.validators_json += validator_info_json(set.validators[i]);
  }
  copy.validators_json += ']';
  copy.count = set.validators.size();
  copy.total_stake = set.total_stake;
  copy.epoch = set.epoch;
  co_return copy;
}

runtime::Task<Status> PeerDirectoryView::refresh() {
  auto cycle = refresh_validator_set(directory_, directory_->gossip, false);
  auto result = co_await std::move(cycle);
  co_return result;
}

std::shared_ptr<network::PeerValidatorDirectory> process_peer_directory_view() {
  auto directory = get_validator_set_manager();
  if (!directory) return nullptr;
  return std::make_shared<PeerDirectoryView>(std::move(directory));
}

}  // namespace velta::validator
