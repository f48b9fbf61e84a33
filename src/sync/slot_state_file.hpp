#pragma once
// The slot state file: the runtime slot as decimal digits in "{consensus_dir}/slot_state.txt",
// so that a restart begins near the slot the node left. Every reader and writer goes through
// slot_state_path().
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::sync {

// "{consensus_dir}/slot_state.txt" for the loaded configuration (defaults when none is loaded).
std::string slot_state_path();

// The slot in the file at slot_state_path(), or none.
std::optional<std::uint64_t> read_persisted_slot();

// Writes `slot` to `path` (parent directories created), replacing the file in one step: a
// crash leaves the old or the new number. No drift check.
Status write_slot_file(const std::string& path, std::uint64_t slot);

// write_slot_file to slot_state_path() after check_persist_drift ("sync-write"); blocks.
Status persist_slot_now(std::uint64_t slot);
// The same on the blocking pool ("async-sync-write").
runtime::Task<Status> persist_slot_async(std::uint64_t slot);

}  // namespace velta::sync
