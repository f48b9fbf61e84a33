#include "vornic/engine/finalization_loop.hpp"

namespace velta::vornic {

// STAND-IN: the sweep and the finalization pass are not built yet; returns at once.
runtime::Task<void> bft_finalization_loop(EngineHandle) { co_return; }

}  // namespace velta::vornic
