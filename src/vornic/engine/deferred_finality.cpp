#include "vornic/engine/deferred_finality.hpp"

namespace velta::vornic {

runtime::Task<std::size_t> drain_deferred_finalized(VornicBft&) { co_return 0; }  // STAND-IN

runtime::Task<std::optional<std::uint64_t>> finality_marker_mirror(EngineHandle, std::shared_ptr<blockchain::ChainLock>) {
  co_return std::nullopt;  // STAND-IN
}

runtime::Task<void> deferred_finality_mirror(EngineHandle, std::shared_ptr<blockchain::ChainLock>) { co_return; }  // STAND-IN

}  // namespace velta::vornic
