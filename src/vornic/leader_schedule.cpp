#include "vornic/leader_schedule.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/store/store_handles.hpp"
#include "crypto/blake3.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "staking/stake_records.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"
#include "vornic/domain_tags.hpp"
#include "vornic/leader.hpp"

namespace velta::vornic {
namespace {

constexpr std::string_view kScheduleTotalPrefix = "val_total:";

// The chunk starting at `first`: one batch of the non-empty texts, through the writer.
runtime::Task<Status> schedule_persist_attempt(const LeaderScheduleDeps& deps, const EpochLeaders& schedule,
                                               std::uint64_t epoch_start, std::size_t first, std::size_t count,
                                               bool& final_failure) {
  final_failure = true;
  storage::ColumnFamily cf = deps.db ? deps.db->db().cf(storage::LEADER_SCHEDULE_CF) : nullptr;
  if (!cf) co_return Err("Missing LEADER_SCHEDULE_CF");
  if (deps.writer == nullptr || !deps.writer->valid()) co_return Err("DB_WRITER not initialized");
  final_failure = false;
  storage::WriteBatch batch;
  for (std::size_t i = first; i < first + count; ++i) {
    if (schedule[i].empty()) continue;
    batch.put(cf, storage::le8(epoch_start + i), schedule[i]);
  }
  auto [ack, reply] = storage::make_write_ack();
  storage::DbWriterCommand command = storage::ApplyBatchAck{std::move(batch), std::move(ack)};
  if (auto sent = co_await deps.writer->send_async(command); !sent) {
    co_return Err(fmt::format("send failed: {}", sent.error().reason == storage::SendFailure::Full ? "channel full"
                                                                                                  : "channel closed"));
  }
  const storage::AckOutcome outcome = co_await reply.wait_async();
  if (outcome.status == storage::AckStatus::Closed) co_return Err(fmt::format("ack dropped: {}", outcome.error));
  if (!outcome.written()) co_return Err(fmt::format("apply error: {}", outcome.error));
  co_return Status{};
}

runtime::Task<Status> schedule_persist_chunk(const LeaderScheduleDeps& deps, const EpochLeaders& schedule,
                                             std::uint64_t epoch_start, std::size_t first, std::size_t count) {
  std::string last_error;
  for (int attempt = 1; attempt <= kLeaderSchedulePersistAttempts; ++attempt) {
    bool final_failure = false;
    auto st = co_await schedule_persist_attempt(deps, schedule, epoch_start, first, count, final_failure);
    if (st) co_return Status{};
    if (final_failure) co_return st;
    last_error = st.error();
    if (attempt < kLeaderSchedulePersistAttempts) {
      const auto wait = kLeaderScheduleRetryStep * attempt;
      if (deps.pause) {
        co_await deps.pause(wait);
      } else {
        co_await runtime::sleep(wait);
      }
    }
  }
  co_return Err(fmt::format("persist chunk at slot {} failed after retries: {}", epoch_start + first, last_error));
}

}  // namespace

std::size_t schedule_candidate_for_residue(std::uint64_t m, const std::vector<ScheduleCandidate>& sorted) {
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    running = util::saturating_add(running, sorted[i].second);
    if (m < running) return i;
  }
  return sorted.empty() ? 0 : sorted.size() - 1;
}

EpochLeaders compute_epoch_leader_schedule(std::uint64_t epoch, std::vector<ScheduleCandidate> candidates) {
  EpochLeaders schedule;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ScheduleCandidate& a, const ScheduleCandidate& b) { return a.first < b.first; });
  std::uint64_t total = 0;
  for (const auto& c : candidates) total = util::saturating_add(total, c.second);
  if (candidates.empty() || total == 0) return schedule;
  schedule.reserve(kSlotsPerLeaderEpoch);
  std::uint8_t input[kLeaderScheduleDomainTag.size() + 16];
  std::memcpy(input, kLeaderScheduleDomainTag.data(), kLeaderScheduleDomainTag.size());
  const auto epoch_le = storage::le8(epoch);
  std::memcpy(input + kLeaderScheduleDomainTag.size(), epoch_le.data(), 8);
  for (std::uint64_t i = 0; i < kSlotsPerLeaderEpoch; ++i) {
    const auto offset_le = storage::le8(i);
    std::memcpy(input + kLeaderScheduleDomainTag.size() + 8, offset_le.data(), 8);
    const auto digest = crypto::blake3(ByteView(input, sizeof(input)));
    const std::uint64_t m = storage::read_le8_prefix(digest) % total;
    schedule.push_back(candidates[schedule_candidate_for_residue(m, candidates)].first);
  }
  return schedule;
}

Result<std::map<std::array<std::uint8_t, 32>, std::uint64_t>> read_validator_total_stakes(
    const storage::Database& db) {
  storage::ColumnFamily cf = db.db().cf(storage::STAKE_CF);
  if (!cf) return Err(fmt::format("missing column family {}", storage::STAKE_CF));
  std::map<std::array<std::uint8_t, 32>, std::uint64_t> totals;
  storage::Cursor cursor = db.db().cursor(cf);
  for (cursor.seek(kScheduleTotalPrefix); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!key.starts_with(kScheduleTotalPrefix)) break;
    const ByteView value = cursor.value();
    if (value.size() != 8 || !util::is_valid_utf8(key)) continue;
    const auto parts = staking::split_stake_key(key);
    if (parts.size() != 2) continue;
    const auto validator = staking::parse_public_key(parts[1]);
    if (!validator) continue;
    totals[*validator] = storage::read_le8_prefix(value);
  }
  if (auto st = cursor.status(); !st) return Err(st.error());
  return totals;
}

std::vector<ScheduleCandidate> schedule_candidates(
    const std::map<std::array<std::uint8_t, 32>, std::uint64_t>& totals) {
  std::vector<ScheduleCandidate> out;
  for (const auto& [key, stake] : totals) {
    if (staking::stake_is_consensus_eligible(stake)) out.emplace_back(util::base58_encode(key), stake);
  }
  return out;
}

LeaderScheduleDeps process_leader_schedule_deps() {
  LeaderScheduleDeps deps;
  deps.db = storage::global_database();
  deps.staking = blockchain::staking_manager_handle();
  deps.writer = storage::DB_WRITER.get();
  return deps;
}

runtime::Task<void> build_epoch_leader_schedule(std::uint64_t epoch) {
  return build_epoch_leader_schedule(process_leader_schedule_deps(), epoch);
}

runtime::Task<void> build_epoch_leader_schedule(LeaderScheduleDeps deps, std::uint64_t epoch) {
  const std::uint64_t epoch_start = epoch * kSlotsPerLeaderEpoch;
  const std::uint64_t last_slot = epoch_start + kSlotsPerLeaderEpoch - 1;
  auto db = deps.db;
  auto staking_db = deps.staking ? deps.staking->db() : nullptr;
  auto probe = [db, staking_db, last_slot]() -> std::pair<bool, Result<std::map<std::array<std::uint8_t, 32>, std::uint64_t>>> {
    if (db && blockchain::read_leader_schedule_entry(*db, last_slot)) return {true, Err(std::string())};
    if (!staking_db) return {false, Err(std::string("staking manager not installed"))};
    return {false, read_validator_total_stakes(*staking_db)};
  };
  auto [complete, totals] = co_await runtime::run_blocking(std::move(probe));
  if (complete) co_return;
  if (!totals || totals->empty()) {
    VLOG_WARN(kLeaderLogTarget,
              "[LEADER_SCHEDULE] Epoch {} schedule incomplete but active stakes unavailable; will retry on next "
              "boundary/startup",
              epoch);
    co_return;
  }
  VLOG_WARN(kLeaderLogTarget,
            "[LEADER_SCHEDULE] Epoch {} schedule INCOMPLETE on disk (last slot {} missing) — rebuilding from {} "
            "validators",
            epoch, last_slot, totals->size());
  auto candidates = schedule_candidates(*totals);
  if (candidates.empty()) {
    VLOG_WARN(kLeaderLogTarget, "[LEADER_SCHEDULE] No stake-eligible validators for epoch {}; not publishing zero-stake schedule",
              epoch);
    co_return;
  }
  const std::size_t candidate_count = candidates.size();
  const EpochLeaders schedule = compute_epoch_leader_schedule(epoch, std::move(candidates));
  VLOG_INFO(kLeaderLogTarget, "[LEADER_SCHEDULE] Built epoch {} schedule: {} slots, {} validators", epoch,
            schedule.size(), candidate_count);
  publish_epoch_leaders(epoch, schedule);

  for (std::size_t first = 0; first < schedule.size(); first += kLeaderScheduleChunkSlots) {
    const std::size_t count = std::min<std::size_t>(kLeaderScheduleChunkSlots, schedule.size() - first);
    auto st = co_await schedule_persist_chunk(deps, schedule, epoch_start, first, count);
    if (!st) {
      VLOG_WARN(kLeaderLogTarget, "[LEADER_SCHEDULE] Persist failed for epoch {}: {}", epoch, st.error());
      co_return;
    }
  }
  VLOG_INFO(kLeaderLogTarget, "[LEADER_SCHEDULE] Epoch {} schedule persisted ({} slots, epoch_start={})", epoch,
            schedule.size(), epoch_start);
}

Status record_slot_leader(const storage::Database& db, std::uint64_t slot, const std::string& leader) {
  storage::ColumnFamily cf = db.db().cf(storage::LEADER_SCHEDULE_CF);
  if (!cf) return Err("Missing LEADER_SCHEDULE_CF");
  const auto key = storage::le8(slot);
  auto existing = db.db().get(cf, key);
  if (!existing) return Err(fmt::format("DB read error: {}", existing.error()));
  if (existing->has_value()) return Status{};
  if (auto st = db.db().put(cf, key, leader); !st) return Err(fmt::format("DB write error: {}", st.error()));
  return Status{};
}

void warm_leader_schedule_cache(const storage::Database& db, std::uint64_t epoch) {
  const std::uint64_t epoch_start = epoch * kSlotsPerLeaderEpoch;
  EpochLeaders schedule;
  schedule.reserve(kSlotsPerLeaderEpoch);
  std::uint64_t populated = 0;
  for (std::uint64_t i = 0; i < kSlotsPerLeaderEpoch; ++i) {
    auto text = blockchain::read_leader_schedule_entry(db, epoch_start + i);
    if (text && !text->empty()) ++populated;
    schedule.push_back(text ? std::move(*text) : std::string());
  }
  if (populated == 0) return;
  VLOG_INFO(kLeaderLogTarget, "[LEADER_SCHEDULE] Warmed epoch {} cache from DB ({}/{} slots populated)", epoch,
            populated, kSlotsPerLeaderEpoch);
  publish_epoch_leaders(epoch, std::move(schedule));
}

void warm_leader_schedule_from_global_database(std::uint64_t epoch) {
  if (auto db = storage::global_database()) warm_leader_schedule_cache(*db, epoch);
}

}  // namespace velta::vornic
