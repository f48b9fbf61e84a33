#include "vornic/engine/auto_vote.hpp"

namespace velta::vornic {

runtime::Task<void> auto_vote(VornicBft& /*engine*/, std::uint64_t /*slot*/,
                              std::optional<blockchain::Block> /*proposal*/) {
  co_return;
}

}  // namespace velta::vornic
