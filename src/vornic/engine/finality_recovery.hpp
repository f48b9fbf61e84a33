#pragma once
// Moving the finalized cursor on evidence other than live votes: a checkpoint restored from
// metadata (advance, or for a verified snapshot a replace that may lower the cursor), and the
// repair of a cursor whose block left the local canonical chain. Memory changes first, one
// engine field lock at a time; a failed write afterwards is logged and the change stands.
// Both answer true when they changed engine state; every refusal is logged.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr std::string_view kSnapshotRestoreSource = "snapshot-restore";
inline constexpr std::string_view kStartupCacheRestorePrefix = "startup-cache-restore:";
inline constexpr std::string_view kOrphanReconcileSource = "quorum-orphan-reconcile";

enum class MetadataPath { Replace, Advance, Refuse };
// The snapshot tag (exact) replaces; the start-up cache prefix, or any source in recovery
// mode, advances; anything else is refused.
MetadataPath classify_metadata_source(std::string_view source, bool recovery_mode);

runtime::Task<bool> recover_bft_from_metadata(VornicBft& engine, const std::string& hash, const std::string& source,
                                              std::uint64_t slot);
runtime::Task<bool> reconcile_finalized_cursor(VornicBft& engine, const std::string& hash, std::uint64_t slot);

}  // namespace velta::vornic
