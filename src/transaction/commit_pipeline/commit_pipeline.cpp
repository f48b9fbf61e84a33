#include "transaction/commit_pipeline/commit_pipeline.hpp"

namespace velta::transaction {

// STAND-IN: the pipeline task is not built yet; nothing is started.
void spawn_commit_pipeline(NodeHandle, runtime::TaskGroup&) {}

}  // namespace velta::transaction
