#include "vornic/engine/self_vote_persistence.hpp"

#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"
#include "vornic/vote_compact.hpp"

namespace velta::vornic {
namespace {

Status self_vote_write_batch(const storage::Database& db, const SignedVote& vote, const Bytes& tower_bytes) {
  auto stored = encode_signed_vote(vote);
  if (!stored) return Err(fmt::format("Failed to serialize StoredVote: {}", stored.error().message));
  auto& store = db.db();
  auto votes = store.cf(storage::FINALITY_VOTES_CF);
  if (votes == nullptr) return Err(fmt::format("Missing CF '{}'", storage::FINALITY_VOTES_CF));
  auto meta = store.cf(storage::META_CF);
  if (meta == nullptr) return Err(fmt::format("Missing CF '{}'", storage::META_CF));
  storage::WriteBatch batch;
  batch.put(votes, storage::finality_vote_key(vote.slot, vote.validator, vote.block_hash), *stored);
  batch.put(meta, storage::META_TOWER_STATE, tower_bytes);
  batch.del(meta, storage::META_TOWER_RECOVERY_STATE);
  if (auto st = store.write(batch, storage::WriteMode::Durable); !st) {
    return Err(fmt::format("DB atomic self-vote/tower write error: {}", st.error()));
  }
  return {};
}

}  // namespace

runtime::Task<bool> persist_self_vote_and_tower(VornicBft& engine, const SignedVote& vote, std::uint64_t slot) {
  if (!engine.db) co_return true;
  Bytes tower_bytes;
  {
    auto tower = co_await engine.tower.read();
    auto encoded = encode_tower_disk_state(tower_to_disk_state(*tower));
    if (!encoded) {
      VLOG_ERROR(kEngineLogTarget, "[SELF-VOTE DB] Failed to serialize tower for slot {}: {}", slot, encoded.error());
      co_return false;
    }
    tower_bytes = std::move(*encoded);
  }
  std::shared_ptr<const storage::Database> db = engine.db;
  auto write_job = [db, vote, tower_bytes = std::move(tower_bytes)]() {
    return self_vote_write_batch(*db, vote, tower_bytes);
  };
  auto written = co_await runtime::run_blocking(std::move(write_job));
  if (!written) {
    VLOG_ERROR(kEngineLogTarget, "[SELF-VOTE DB] Failed to atomically persist signed vote + tower for slot {}: {}", slot,
               written.error());
    co_return false;
  }
  co_return true;
}

}  // namespace velta::vornic
