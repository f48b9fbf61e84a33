#include "validator/engine_view.hpp"

#include "validator/refresh.hpp"

namespace velta::validator {

EngineDirectoryView::EngineDirectoryView(std::shared_ptr<validator::ValidatorSetManager> directory)
    : directory_(std::move(directory)) {}

runtime::Task<Status> EngineDirectoryView::refresh_validator_set() {
  auto cycle = validator::refresh_validator_set(directory_, directory_->gossip, false);
  auto result = co_await std::move(cycle);
  co_return result;
}

runtime::Task<std::size_t> EngineDirectoryView::cached_validator_count() {
  auto guard = co_await directory_->cached_set->read();
  co_return guard->validators.size();
}

bool EngineDirectoryView::has_quellon_manager() const { return directory_->quellon_manager != nullptr; }

runtime::Task<Status> EngineDirectoryView::credit_validator_vote(std::string, std::string, std::uint64_t,
                                                                 std::uint64_t) {
  co_return Status{};
}

}  // namespace velta::validator
