#include "startup/checkpoint_restore.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "api/chain_sources.hpp"
#include "blockchain/state/chain_state.hpp"
#include "consensus/vote_actor.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/finalized_slot_advance.hpp"

namespace velta::startup {
namespace {

constexpr const char* kCheckpointRestoreTarget = "velta_blockchain";
constexpr std::string_view kCacheRestorePrefix = "startup-cache-restore";
constexpr std::string_view kDbCursorLabel = "startup-db-cursor";
constexpr std::string_view kHashScanLabel = "startup-finalized-hash-scan";

std::string restore_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

std::string_view restore_short(std::string_view hash) { return hash.substr(0, std::min<std::size_t>(hash.size(), 12)); }

struct RestoreCandidate {
  std::uint64_t slot = 0;
  std::string hash;
  std::string source;
};

std::optional<RestoreCandidate> restore_scan_candidate(const CheckpointRestoreSources& sources) {
  auto scanned = sources.highest_finalized_hash();
  if (!scanned) {
    VLOG_WARN(kCheckpointRestoreTarget, "[STARTUP FINALITY] Failed to scan finalized hashes: {}", scanned.error());
    return std::nullopt;
  }
  if (!*scanned) return std::nullopt;
  return RestoreCandidate{(*scanned)->first, (*scanned)->second, std::string(kHashScanLabel)};
}

std::optional<RestoreCandidate> restore_database_candidate(const CheckpointRestoreSources& sources) {
  auto cursor = sources.finalized_cursor();
  if (!cursor) {
    VLOG_WARN(kCheckpointRestoreTarget, "[STARTUP FINALITY] Failed to read DB finalized cursor: {}; scanning finalized hashes",
              cursor.error());
    return restore_scan_candidate(sources);
  }
  if (!*cursor) return restore_scan_candidate(sources);
  const std::uint64_t slot = **cursor;
  if (slot == 0) {
    VLOG_WARN(kCheckpointRestoreTarget,
              "[STARTUP FINALITY] DB finalized cursor is 0; scanning finalized hashes for a materialized checkpoint");
    return restore_scan_candidate(sources);
  }
  auto hash = sources.finalized_hash(slot);
  if (!hash) {
    VLOG_WARN(kCheckpointRestoreTarget,
              "[STARTUP FINALITY] Failed to read finalized hash for DB cursor slot={}: {}; scanning finalized hashes",
              slot, hash.error());
    return restore_scan_candidate(sources);
  }
  if (!*hash) {
    VLOG_WARN(kCheckpointRestoreTarget,
              "[STARTUP FINALITY] DB finalized cursor slot={} has no persisted finalized hash; scanning finalized "
              "hashes",
              slot);
    return restore_scan_candidate(sources);
  }
  return RestoreCandidate{slot, std::move(**hash), std::string(kDbCursorLabel)};
}

runtime::Task<void> restore_from_database(const CheckpointRestoreSources& sources) {
  auto tip_read = sources.chain_tip_slot();
  const std::uint64_t tip = co_await std::move(tip_read);
  auto candidate = restore_database_candidate(sources);
  if (!candidate) {
    VLOG_WARN(kCheckpointRestoreTarget, "[STARTUP FINALITY] No persisted finalized checkpoint found in DB");
    co_return;
  }
  if (tip == 0 || tip < candidate->slot) {
    VLOG_WARN(kCheckpointRestoreTarget,
              "[STARTUP FINALITY] DB checkpoint slot={} source={} is ahead of local chain_tip_slot={}; not restoring "
              "until sync materializes it",
              candidate->slot, candidate->source, tip);
    co_return;
  }
  auto publishing = sources.publish(candidate->hash, candidate->source, candidate->slot, false);
  const Status published = co_await std::move(publishing);
  if (published) {
    VLOG_INFO(kCheckpointRestoreTarget,
              "[STARTUP FINALITY] Restored materialized DB checkpoint slot={} hash={} source={} chain_tip_slot={}",
              candidate->slot, restore_short(candidate->hash), candidate->source, tip);
  } else {
    VLOG_WARN(kCheckpointRestoreTarget, "[STARTUP FINALITY] DB checkpoint slot={} hash={} source={} was not restored: {}",
              candidate->slot, restore_short(candidate->hash), candidate->source, published.error());
  }
}

runtime::Task<void> restore_from_cache(const CheckpointRestoreSources& sources) {
  const auto cached = sources.cached_checkpoint();
  if (!cached) co_return;
  auto held_read = sources.held_finalized_slots();
  const HeldFinalizedSlots held = co_await std::move(held_read);
  if (held.bft >= cached->slot && held.chain >= cached->slot && held.consensus >= cached->slot) co_return;
  if (!trusted_cache_source(cached->source)) {
    VLOG_WARN(kCheckpointRestoreTarget, "[STARTUP FINALITY] Ignoring cached checkpoint slot={} from untrusted source '{}'",
              cached->slot, cached->source);
    co_return;
  }
  auto publishing = sources.publish(cached->hash, cache_restore_label(cached->source), cached->slot,
                                    cache_restore_metadata_only(cached->source));
  const Status published = co_await std::move(publishing);
  if (published) {
    VLOG_WARN(kCheckpointRestoreTarget,
              "[STARTUP FINALITY] Restored cached checkpoint slot={} hash={} source={} (previous_bft={} "
              "previous_chain={} previous_consensus={})",
              cached->slot, restore_short(cached->hash), cached->source, held.bft, held.chain, held.consensus);
  } else {
    VLOG_WARN(kCheckpointRestoreTarget, "[STARTUP FINALITY] Cached checkpoint slot={} source={} was not restored: {}",
              cached->slot, cached->source, published.error());
  }
}

}  // namespace

bool trusted_cache_source(std::string_view source) {
  const std::string lowered = restore_lowered(source);
  return lowered == "peer-quorum" || lowered == "bft-materialized" || lowered == "snapshot" ||
         lowered == "operator" || lowered.starts_with(kCacheRestorePrefix);
}

bool cache_restore_metadata_only(std::string_view source) {
  const std::string lowered = restore_lowered(source);
  return lowered == "snapshot" || lowered == "metadata" || lowered == "operator" ||
         lowered.starts_with(kCacheRestorePrefix);
}

std::string cache_restore_label(std::string_view source) {
  if (restore_lowered(source).starts_with(kCacheRestorePrefix)) return std::string(source);
  return std::string(kCacheRestorePrefix) + ":" + std::string(source);
}

runtime::Task<void> restore_startup_finality_checkpoint(CheckpointRestoreSources sources) {
  auto database_part = restore_from_database(sources);
  co_await std::move(database_part);
  auto cache_part = restore_from_cache(sources);
  co_await std::move(cache_part);
}

CheckpointRestoreSources node_checkpoint_sources(std::shared_ptr<storage::Database> db,
                                                 std::shared_ptr<blockchain::ChainLock> chain,
                                                 const node::NodeConfig& config) {
  CheckpointRestoreSources sources;
  sources.chain_tip_slot = [chain]() -> runtime::Task<std::uint64_t> {
    auto guard = co_await chain->read();
    co_return guard->chain.empty() ? 0 : guard->chain.back().slot;
  };
  sources.finalized_cursor = [db] { return storage::get_last_finalized_slot(*db); };
  sources.finalized_hash = [db](std::uint64_t slot) { return storage::get_finalized_hash(*db, slot); };
  sources.highest_finalized_hash = [db] { return storage::load_highest_finalized_hash(*db); };
  sources.cached_checkpoint = [path = vornic::finalized_checkpoint_path(config)]()
      -> std::optional<vornic::RecoveryCheckpoint> {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    auto decoded = vornic::decode_recovery_checkpoint(text.str());
    if (!decoded) {
      VLOG_WARN(kCheckpointRestoreTarget, "[STARTUP FINALITY] Cached checkpoint {} is unreadable: {}", path, decoded.error());
      return std::nullopt;
    }
    return std::move(*decoded);
  };
  sources.held_finalized_slots = [chain]() -> runtime::Task<HeldFinalizedSlots> {
    HeldFinalizedSlots held;
    if (auto engine = vornic::global_vornic_engine()) {
      auto guard = co_await engine->read();
      auto reading = api::vornic_finalized_slot(const_cast<vornic::VornicBft&>(*guard));
      held.bft = co_await std::move(reading);
    }
    {
      auto guard = co_await chain->read();
      held.chain = guard->finalized_slot;
    }
    if (auto manager = consensus::get_global_consensus_manager()) {
      auto guard = co_await manager->read();
      held.consensus = guard->finalized_slot;
    }
    co_return held;
  };
  sources.publish = [db, chain](std::string hash, std::string source, std::uint64_t slot,
                                bool metadata_only) -> runtime::Task<Status> {
    auto publishing =
        vornic::publish_finalized_checkpoint(std::move(hash), chain, db, std::move(source), slot, metadata_only);
    auto published = co_await std::move(publishing);
    if (!published) co_return Err(std::move(published).error());
    co_return Status{};
  };
  return sources;
}

}  // namespace velta::startup
