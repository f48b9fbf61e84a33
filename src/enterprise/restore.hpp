#pragma once
// Start-up restore: rebuilds every enterprise map, the counters and the travel-rule threshold
// from the enterprise family, with store writes suppressed while it runs. Blocks.
#include <memory>

namespace velta::storage {
class Store;
}

namespace velta::enterprise {

void restore_enterprise_state(const std::shared_ptr<storage::Store>& db);

}  // namespace velta::enterprise
