#include "vornic/engine/tower_persistence.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "crypto/keypair_file.hpp"
#include "node/data_dir.hpp"
#include "node/config_cache.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

Result<Bytes> tower_read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(std::string(std::strerror(errno)));
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(std::string("read failed"));
  return bytes;
}

// The durable candidate of a meta_cf key: none, a decoded record, or the load's error.
Result<std::optional<VornicVornicTowerDiskState>> tower_db_candidate(const Result<std::optional<Bytes>>& loaded,
                                                                     std::string_view decode_label) {
  if (!loaded) return Err(loaded.error());
  if (!*loaded) return std::optional<VornicVornicTowerDiskState>{};
  auto decoded = decode_tower_disk_state(**loaded);
  if (!decoded) return Err(fmt::format("{}: {}", decode_label, decoded.error()));
  return std::optional<VornicVornicTowerDiskState>(std::move(*decoded));
}

template <class Map>
std::size_t tower_prune_above(Map& map, std::uint64_t slot) {
  auto first = map.upper_bound(slot);
  std::size_t removed = static_cast<std::size_t>(std::distance(first, map.end()));
  map.erase(first, map.end());
  return removed;
}

// PROPOSED_BLOCKS behind its write lock, waited for at most 500 ms.
runtime::Task<std::optional<std::size_t>> tower_prune_proposed_blocks(std::uint64_t slot) {
  auto guard = co_await runtime::write_lock_with_timeout(storage::PROPOSED_BLOCKS(), PROPOSED_BLOCKS_PRUNE_TIMEOUT);
  if (!guard) co_return std::nullopt;
  co_return tower_prune_above(**guard, slot);
}

}  // namespace

std::string tower_snapshot_path(const node::NodeConfig& config) { return node::node_data_dir(config) + "/tower.bin"; }
std::string tower_snapshot_path() { return tower_snapshot_path(node::config_or_default()); }

runtime::Task<Status> decode_tower_snapshot(VornicBft& engine, std::string path) {
  std::optional<VornicVornicTowerDiskState> file_candidate;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto read_job = [path] { return tower_read_file(path); };
    auto bytes = co_await runtime::run_blocking(std::move(read_job));
    if (!bytes) co_return Err(fmt::format("read tower snapshot {}: {}", path, bytes.error()));
    auto decoded = decode_tower_disk_state(*bytes);
    if (!decoded) co_return Err(fmt::format("decode tower snapshot {}: {}", path, decoded.error()));
    file_candidate = std::move(*decoded);
  }
  std::optional<VornicVornicTowerDiskState> db_candidate;
  if (engine.db) {
    auto db = engine.db;
    auto recovery_job = [db] { return storage::load_tower_recovery_state(*db); };
    auto recovery = co_await runtime::run_blocking(std::move(recovery_job));
    auto recovered = tower_db_candidate(recovery, "decode durable recovery tower state");
    if (!recovered) co_return Err(recovered.error());
    if (*recovered) {
      auto tower = co_await engine.tower.write();
      restore_tower_from_disk_state(*tower, **recovered);
      co_return Status{};
    }
    auto normal_job = [db] { return storage::load_tower_state(*db); };
    auto normal = co_await runtime::run_blocking(std::move(normal_job));
    auto stored = tower_db_candidate(normal, "decode durable RocksDB tower state");
    if (!stored) co_return Err(stored.error());
    db_candidate = std::move(*stored);
  }
  const VornicVornicTowerDiskState* chosen = nullptr;
  if (db_candidate && file_candidate) {
    auto progress = [](const VornicVornicTowerDiskState& s) { return std::pair(s.root_slot, s.last_vote_slot); };
    chosen = progress(*file_candidate) > progress(*db_candidate) ? &*file_candidate : &*db_candidate;
  } else if (db_candidate) {
    chosen = &*db_candidate;
  } else if (file_candidate) {
    chosen = &*file_candidate;
  }
  if (chosen != nullptr) {
    auto tower = co_await engine.tower.write();
    restore_tower_from_disk_state(*tower, *chosen);
  }
  co_return Status{};
}

runtime::Task<Status> reset_to_checkpoint(VornicBft& engine, const std::string& hash_hex, std::uint64_t slot,
                                          std::string tower_path) {
  auto decoded_hash = util::hex_decode(hash_hex);
  if (!decoded_hash) co_return Err(fmt::format("decode checkpoint hash: {}", decoded_hash.error()));
  if (decoded_hash->size() != 32) co_return Err("checkpoint hash must be 32 bytes");
  Hash32 hash{};
  std::copy(decoded_hash->begin(), decoded_hash->end(), hash.begin());

  Bytes encoded;
  {
    auto tower = co_await engine.tower.write();
    if (auto st = tower->reroot_tower(slot, hash); !st) co_return Err(st.error());
    auto bytes = encode_tower_disk_state(tower_to_disk_state(*tower));
    if (!bytes) co_return Err(fmt::format("serialize recovered tower state: {}", bytes.error()));
    encoded = std::move(*bytes);
  }

  if (engine.db) {
    auto db = engine.db;
    auto db_job = [db, &encoded]() -> Status {
      const auto& store = db->db();
      auto meta = store.cf(storage::META_CF);
      if (meta == nullptr) return Err(fmt::format("Missing CF '{}'", storage::META_CF));
      storage::WriteBatch batch;
      batch.put(meta, storage::META_TOWER_STATE, encoded);
      batch.put(meta, storage::META_TOWER_RECOVERY_STATE, encoded);
      if (auto st = db->db().write(batch, storage::WriteMode::Durable); !st) {
        return Err(fmt::format("DB durable tower recovery write error: {}", st.error()));
      }
      return {};
    };
    auto written = co_await runtime::run_blocking(std::move(db_job));
    if (!written) co_return written;
  }

  auto file_job = [&tower_path, &encoded]() -> Status {
    const auto parent = std::filesystem::path(tower_path).parent_path();
    std::error_code ec;
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return Err(fmt::format("create recovered tower directory {}: {}", parent.string(), ec.message()));
    if (auto st = crypto::write_private_file(tower_path, encoded); !st) {
      return Err(fmt::format("persist recovered tower {}: {}", tower_path, st.error()));
    }
    return {};
  };
  auto file_written = co_await runtime::run_blocking(std::move(file_job));
  if (!file_written) co_return file_written;

  std::size_t votes = 0;
  std::size_t proposals = 0;
  {
    auto pool = co_await engine.vote_pool.write();
    votes = tower_prune_above(*pool, slot);
  }
  {
    auto props = co_await engine.proposals.write();
    proposals = tower_prune_above(*props, slot);
  }
  {
    auto deferred = co_await engine.deferred_finalized_slots.write();
    tower_prune_above(*deferred, slot);
  }
  std::size_t global_proposals = 0;
  if (auto pruned = co_await tower_prune_proposed_blocks(slot)) {
    global_proposals = *pruned;
  } else {
    VLOG_WARN(kEngineLogTarget, "[BFT CHECKPOINT RESET] Timed out pruning global proposal cache above slot {}", slot);
  }
  const std::size_t markers = prune_execution_markers_above(slot);
  VLOG_WARN(kEngineLogTarget,
            "[BFT CHECKPOINT RESET] Pruned branch-relative state above slot {} (votes={}, proposals={}, "
            "global_proposals={}, execution_markers={})",
            slot, votes, proposals, global_proposals, markers);
  co_return Status{};
}

runtime::Task<Status> reset_to_checkpoint(VornicBft& engine, const std::string& hash_hex, std::uint64_t slot) {
  return reset_to_checkpoint(engine, hash_hex, slot, tower_snapshot_path());
}

runtime::Task<void> sync_tower_root(VornicBft& engine) {
  std::uint64_t finalized = 0;
  {
    auto f = co_await engine.finalized_slot.read();
    finalized = *f;
  }
  if (finalized == 0) co_return;
  auto stale = [finalized](const VornicTower& t) { return t.votes.empty() && t.root_slot < finalized; };
  {
    auto tower = co_await engine.tower.read();
    if (!stale(*tower)) co_return;
  }
  std::string hash_text;
  {
    auto hashes = co_await engine.finalized_hash_by_slot.read();
    auto it = hashes->find(finalized);
    if (it == hashes->end()) co_return;
    hash_text = it->second;
  }
  Hash32 hash{};
  if (!util::hex_decode_into(hash_text, hash)) co_return;
  if (!co_await check_finalized_on_canonical_chain(engine, hash_text, finalized)) co_return;
  auto tower = co_await engine.tower.write();
  if (!stale(*tower)) co_return;
  if (auto st = tower->advance_tower_root(finalized, hash); st) {
    VLOG_WARN(kEngineLogTarget, "[TOWER ROOT SYNC] Fast-forwarded stale tower root to durable finalized {}:{}", finalized,
              hash_prefix(hash_text, 12));
  } else {
    VLOG_WARN(kEngineLogTarget, "[TOWER ROOT SYNC] Could not fast-forward tower root to {}: {}", finalized, st.error());
  }
}

}  // namespace velta::vornic
