#include "validator/refresh_commit.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "network/gossip_broadcast.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"
#include "runtime/blocking_pool.hpp"
#include "staking/validator_info.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"
#include "validator/static_validators.hpp"

namespace velta::validator {

namespace {

void commit_put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::map<ValidatorKey, const ValidatorInfo*> commit_index(const std::vector<ValidatorInfo>& list) {
  std::map<ValidatorKey, const ValidatorInfo*> index;
  for (const auto& v : list) index.try_emplace(v.public_key, &v);
  return index;
}

// Stores the cycle's records in one batch.
Status commit_store_records(storage::Store* db, const std::vector<ValidatorInfo>& candidates, std::uint64_t total) {
  auto cf = db != nullptr ? db->cf(storage::VALIDATORS_CF) : nullptr;
  if (cf == nullptr) return Err(fmt::format("Column family {} missing", storage::VALIDATORS_CF));
  storage::WriteBatch batch;
  for (const auto& v : candidates) {
    auto record = codec::compact_encode(v);
    if (!record) return Err(fmt::format("RocksDB write failed: {}", record.error().message));
    batch.put(cf, v.public_key, *record);
    batch.put(cf, fmt::format("json:{}", util::base58_encode(v.public_key)), validator_json_record(v));
  }
  batch.put(cf, "summary:latest", validator_summary_record(candidates.size(), total, util::unix_seconds()));
  if (auto written = db->write(batch); !written) return Err(fmt::format("RocksDB write failed: {}", written.error()));
  return {};
}

}  // namespace

RefreshIdentity process_refresh_identity() {
  GossipSend send = [](network::GossipMessage message) { return network::broadcast_gossip(std::move(message)); };
  RefreshIdentity identity;
  identity.node_id = node::get_node_id();
  identity.key = node::clone_node_keypair();
  identity.send = std::move(send);
  return identity;
}

SetChanges set_changes(const std::vector<ValidatorInfo>& previous, const std::vector<ValidatorInfo>& final_list) {
  const auto before = commit_index(previous);
  const auto after = commit_index(final_list);
  SetChanges changes;
  for (const auto& v : final_list) {
    if (after.at(v.public_key) != &v) continue;  // a repeated key counts once
    auto it = before.find(v.public_key);
    if (it == before.end()) {
      changes.adds.push_back(v);
    } else if (it->second->stake != v.stake || it->second->is_online != v.is_online) {
      changes.updates.push_back(v);
    }
  }
  for (const auto& v : previous) {
    if (before.at(v.public_key) == &v && !after.contains(v.public_key)) changes.removes.push_back(v);
  }
  return changes;
}

Bytes delta_signature_message(const ValidatorKey& key, std::uint64_t stake, bool online, std::uint64_t epoch) {
  Bytes out(key.begin(), key.end());
  commit_put_u64(out, stake);
  out.push_back(online ? 1 : 0);
  commit_put_u64(out, epoch);
  return out;
}

std::string delta_json(const ValidatorInfo& entry, std::uint64_t epoch, const crypto::Ed25519KeyPair& key) {
  const auto signature =
      crypto::ed25519_sign(key, delta_signature_message(entry.public_key, entry.stake, entry.is_online, epoch));
  return fmt::format(
      R"({{"auto_stake_assigned":{},"epoch":{},"is_online":{},"public_key":[{}],"signature_b58":"{}","slash_quarantine_until":{},"stake":{}}})",
      entry.auto_stake_assigned, epoch, entry.is_online, fmt::join(entry.public_key, ","),
      util::base58_encode(signature), entry.slash_quarantine_until, entry.stake);
}

std::string validator_json_record(const ValidatorInfo& entry) {
  return fmt::format(R"({{"epoch":{{"pending":true}},"online":{},"pubkey":"{}","stake":{}}})", entry.is_online,
                     util::base58_encode(entry.public_key), entry.stake);
}

std::string validator_summary_record(std::size_t count, std::uint64_t total_stake, std::uint64_t unix_secs) {
  return fmt::format(R"({{"count":{},"generated_at_ms":{},"total_stake":{}}})", count, unix_secs, total_stake);
}

runtime::Task<Status> commit_refreshed_set(ValidatorSetManager& manager, std::vector<ValidatorInfo> previous,
                                           std::vector<ValidatorInfo> candidates, bool startup,
                                           const RefreshIdentity& identity, bool* committed) {
  if (committed) *committed = false;
  // 1-3. Genesis stakes, total, changes.
  for (auto& v : candidates) canonicalize_genesis_stake(v, "VALIDATOR REFRESH");
  const std::uint64_t total = total_eligible_stake(candidates);
  const SetChanges changes = set_changes(previous, candidates);

  // 4. Persistence.
  auto store = [db = manager.db, list = candidates, total] { return commit_store_records(db.get(), list, total); };
  auto stored = co_await runtime::run_blocking(std::move(store));
  if (!stored) co_return stored;

  // 5. Commit. The epoch is read under the write lock, so overlapping cycles never commit two
  // sets under one epoch.
  std::uint64_t epoch = 0;
  {
    auto guard = co_await manager.cached_set->try_write_for(kRefreshCommitTimeout);
    if (!guard) {
      VLOG_WARN(kLogTarget, "[VALIDATOR REFRESH] Failed to acquire ValidatorSet write lock after 2s - skipping update");
      co_return Status{};
    }
    ValidatorSet& set = **guard;
    epoch = set.epoch == std::numeric_limits<std::uint64_t>::max() ? set.epoch : set.epoch + 1;
    set.validators = candidates;
    set.total_stake = total;
    set.epoch = epoch;
    publish_directory_snapshot(set);
    if (committed) *committed = true;
    VLOG_INFO(kLogTarget, "[VALIDATOR REFRESH] Published updated validator set to snapshot channel (epoch={})", epoch);
  }

  // 6. Reports.
  VLOG_INFO(kLogTarget, "Validator set refreshed. Total validators: {}, Total stake: {}", candidates.size(), total);
  VLOG_INFO(kLogTarget, "[VALIDATOR MANAGER DIAGNOSTIC] Updated cached_set pointer: {}, total_stake: {}",
            fmt::ptr(manager.cached_set.get()), total);
  VLOG_INFO(kLogTarget, "[VALIDATOR SET REFRESH] Refreshed validator set contents:");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    VLOG_INFO(kLogTarget, "  Validator {}: {} (stake: {}, online: {})", i, util::base58_encode(candidates[i].public_key),
              candidates[i].stake, candidates[i].is_online);
  }

  // 7. Visibility check.
  VLOG_INFO(kLogTarget, "[BFT SYNC] Forcing immediate BFT validator set synchronization after refresh...");
  std::size_t visible = 0;
  {
    auto guard = co_await manager.cached_set->read();
    visible = guard->validators.size();
  }
  VLOG_INFO(kLogTarget, "[BFT SYNC] After validator set refresh: {} validators registered for BFT consensus", visible);
  if (visible > 0) {
    VLOG_INFO(kLogTarget, "[BFT SYNC] BFT validator set synchronization successful - {} validators visible", visible);
  } else {
    VLOG_ERROR(kLogTarget, "[BFT SYNC] BFT validator set synchronization FAILED - 0 validators visible after refresh!");
  }

  // 8. Own record.
  auto own = broadcast_self_record(manager, false, identity.key, identity.node_id, identity.send);
  co_await std::move(own);

  // 9. Deltas.
  if (startup) co_return Status{};
  const std::size_t count = changes.count();
  if (count == 0) co_return Status{};
  if (count > kMaxDeltaChanges) {
    VLOG_INFO(kLogTarget, "[VALIDATOR DELTA] {} changes exceed threshold ({}). Relying on snapshot broadcast.", count,
              kMaxDeltaChanges);
    co_return Status{};
  }
  VLOG_INFO(kLogTarget, "[VALIDATOR DELTA] Broadcasting {} changes (add={}, remove={}, update={}) epoch={}", count,
            changes.adds.size(), changes.removes.size(), changes.updates.size(), epoch);
  using Op = network::gossip::ValidatorSetDeltaOp;
  const std::pair<const std::vector<ValidatorInfo>*, Op> groups[] = {
      {&changes.adds, Op::Add}, {&changes.updates, Op::Update}, {&changes.removes, Op::Remove}};
  for (const auto& [entries, op] : groups) {
    for (const auto& entry : *entries) {
      network::gossip::ValidatorSetDelta delta{op, delta_json(entry, epoch, identity.key), epoch};
      auto message = network::new_gossip_message(identity.node_id, network::GossipMessageData(std::move(delta)));
      auto send = identity.send(std::move(message));
      auto sent = co_await std::move(send);
      if (!sent) VLOG_WARN(kLogTarget, "[VALIDATOR DELTA] broadcast failed: {}", sent.error().to_string());
    }
  }
  co_return Status{};
}

}  // namespace velta::validator
