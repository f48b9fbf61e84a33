#include "vornic/engine/finality_publication.hpp"

namespace velta::vornic {

runtime::Task<std::vector<FinalizedPathEntry>> collect_finalized_ancestor_path(VornicBft&, std::uint64_t,
                                                                              const std::string&, std::uint64_t) {
  co_return std::vector<FinalizedPathEntry>{};  // STAND-IN
}

runtime::Task<void> publish_quorum_slot(VornicBft&, std::uint64_t, const std::string&, const QuorumTallyEntry&,
                                        std::uint64_t, std::uint64_t, std::vector<FinalizedRecord>&) {
  co_return;  // STAND-IN
}

runtime::Task<void> publish_finalization_tail(VornicBft&, const std::vector<FinalizedRecord>&, std::uint64_t,
                                              GossipBroadcast) {
  co_return;  // STAND-IN
}

std::atomic<std::uint64_t>& last_finalized_broadcast_ms() {
  static std::atomic<std::uint64_t> stamp{0};
  return stamp;
}

}  // namespace velta::vornic
