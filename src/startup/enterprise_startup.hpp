#pragma once
// The enterprise services at start-up: the database handle for write-through, the webhook
// task group on the node's runtime, the restore of the stored state, and the enterprise
// checks of admission.
#include <memory>

#include "runtime/task.hpp"

namespace velta::storage {
class Database;
}

namespace velta::startup {

// Before any server starts; blocks while the restore reads the store.
runtime::Task<void> start_enterprise_services(std::shared_ptr<storage::Database> database);

}  // namespace velta::startup
