#include "validator/quic_validator_messages.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "consensus/vote_gate.hpp"
#include "crypto/ed25519.hpp"
#include "genesis/validator_json.hpp"
#include "network/inbound_validator_rules.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"
#include "validator/static_validators.hpp"

namespace velta::validator {

namespace {

std::string vm_prefix(std::string_view text, std::size_t n) { return std::string(text.substr(0, std::min(n, text.size()))); }

// The record as a peer sent it, with this node's stake for it and no liveness of the peer's.
ValidatorInfo vm_incoming(ValidatorInfo record, const ValidatorMessageRules& rules) {
  record.stake = rules.authoritative_stake(util::base58_encode(record.public_key));
  record.is_online = false;
  record.last_seen.reset();
  record.signing_key.reset();
  record.slash_count = 0;
  return record;
}

std::uint64_t vm_total(const std::vector<ValidatorInfo>& validators, const ValidatorMessageRules& rules) {
  return sum_stake_at_or_above_threshold(validators, rules.min_stake());
}

}  // namespace

std::uint64_t sum_stake_at_or_above_threshold(const std::vector<ValidatorInfo>& validators, std::uint64_t min_stake) {
  std::uint64_t total = 0;
  for (const auto& v : validators) {
    if (v.stake >= min_stake) total = total > UINT64_MAX - v.stake ? UINT64_MAX : total + v.stake;
  }
  return total;
}

ValidatorMessageRules process_validator_message_rules() {
  ValidatorMessageRules r;
  r.allowed = [](std::string_view id) { return network::validator_allowed_by_policy(id); };
  r.authoritative_stake = [](std::string_view id) { return consensus::stored_validator_total_stake(id); };
  r.canonicalize = [](ValidatorInfo& info, std::string_view tag) { canonicalize_genesis_stake(info, tag); };
  r.min_stake = [] { return staking::min_validator_stake(); };
  return r;
}

void merge_validator_set(ValidatorSet& set, std::vector<ValidatorInfo> incoming, const ValidatorMessageRules& rules,
                         const MergePath& path) {
  std::map<ValidatorKey, ValidatorInfo> merged;
  for (auto& record : incoming) {
    const std::string id = util::base58_encode(record.public_key);
    if (!rules.allowed(id)) {
      VLOG_INFO(kLogTarget, fmt::runtime(path.drop_incoming), vm_prefix(id, 12));
      continue;
    }
    merged.insert_or_assign(record.public_key, vm_incoming(std::move(record), rules));
  }
  for (auto& local : set.validators) {
    auto it = merged.find(local.public_key);
    if (it == merged.end()) {
      const std::string id = util::base58_encode(local.public_key);
      if (rules.allowed(id)) {
        merged.emplace(local.public_key, std::move(local));
      } else {
        VLOG_INFO(kLogTarget, fmt::runtime(path.drop_local), vm_prefix(id, 12));
      }
      continue;
    }
    ValidatorInfo& entry = it->second;
    entry.stake = std::max(entry.stake, local.stake);
    if (!entry.signing_key) entry.signing_key = local.signing_key;
    entry.slash_count = std::max(entry.slash_count, local.slash_count);
    if (!entry.last_seen && local.last_seen) {
      entry.last_seen = local.last_seen;
      if (local.is_online) entry.is_online = true;
    }
  }
  std::vector<ValidatorInfo> out;
  out.reserve(merged.size());
  for (auto& [key, record] : merged) {
    rules.canonicalize(record, path.tag);
    out.push_back(std::move(record));
  }
  set.validators = std::move(out);
  set.total_stake = vm_total(set.validators, rules);
}

runtime::Task<void> handle_validator_set_snapshot(SetLock& set, const ValidatorMessageRules& rules,
                                                  std::string peer, std::string validators_json,
                                                  std::uint64_t total_stake, std::uint64_t epoch) {
  {
    auto guard = co_await set.read();
    const auto& validators = guard->validators;
    const bool registered = std::any_of(validators.begin(), validators.end(), [&](const ValidatorInfo& v) {
      return util::base58_encode(v.public_key) == peer;
    });
    if (!registered && !validators.empty()) {
      VLOG_DEBUG(kLogTarget,
                 "📋 [SNAPSHOT] Accepted ValidatorSetSnapshot from non-registered peer {} (allowing for discovery)",
                 vm_prefix(peer, 8));
    }
  }
  auto incoming = genesis::parse_validator_list(validators_json);
  if (!incoming) {
    VLOG_WARN(kLogTarget, "⚠️ Failed to parse validator snapshot json: {}", incoming.error().to_string());
    co_return;
  }
  auto guard = co_await set.write();
  const std::size_t before = guard->validators.size();
  merge_validator_set(*guard, std::move(*incoming), rules, kSnapshotMerge);
  guard->epoch = epoch;
  VLOG_INFO(kLogTarget, "🧩 [SNAPSHOT-Uni] Applied validator snapshot (merged): {} => {} validators, total_stake={} (epoch={})",
            before, guard->validators.size(), guard->total_stake, epoch);
  if (guard->total_stake != total_stake) {
    VLOG_WARN(kLogTarget, "⚠️ Snapshot total_stake mismatch local={} advertised={}", guard->total_stake, total_stake);
  }
}

runtime::Task<void> handle_validator_set_sync(SetLock& set, const ValidatorMessageRules& rules,
                                              std::string validator_set) {
  std::vector<ValidatorInfo> incoming;
  std::optional<std::uint64_t> epoch;
  if (auto full = genesis::parse_validator_set(validator_set)) {
    incoming = std::move(full->validators);
    epoch = full->epoch;
  } else if (auto list = genesis::parse_validator_list(validator_set)) {
    incoming = std::move(*list);
  } else {
    VLOG_WARN(kLogTarget, "⚠️ Failed to parse validator_set (legacy sync) json: shape mismatch");
    co_return;
  }
  auto guard = co_await set.write();
  const std::size_t before = guard->validators.size();
  const std::uint64_t total_before = guard->total_stake;
  merge_validator_set(*guard, std::move(incoming), rules, kSyncMerge);
  if (epoch) {
    guard->epoch = *epoch;
    VLOG_INFO(kLogTarget,
              "🧩 [SYNC-Uni] Applied legacy validator sync (full set): validators {}=>{}, total_stake {}=>{} (epoch={})",
              before, guard->validators.size(), total_before, guard->total_stake, guard->epoch);
  } else {
    VLOG_INFO(kLogTarget,
              "🧩 [SYNC-Uni] Applied legacy validator sync (vec fallback): validators {}=>{}, total_stake {}=>{} "
              "(epoch={})",
              before, guard->validators.size(), total_before, guard->total_stake, guard->epoch);
  }
}

runtime::Task<void> handle_validator_set_delta(SetLock& set, const ValidatorMessageRules& rules,
                                               std::string validator_json, ValidatorDeltaOp op, std::uint64_t epoch) {
  auto parsed = genesis::parse_validator_info(validator_json);
  if (!parsed) {
    VLOG_WARN(kLogTarget, "⚠️ Failed to parse validator delta json: {}", parsed.error().to_string());
    co_return;
  }
  ValidatorInfo delta = std::move(*parsed);
  delta.last_seen = util::monotonic_now();
  const std::string id = util::base58_encode(delta.public_key);
  if (!rules.allowed(id)) {
    VLOG_INFO(kLogTarget, "[STATIC VALIDATORS] Ignoring delta for non-configured validator {}", vm_prefix(id, 12));
    co_return;
  }
  delta.stake = rules.authoritative_stake(id);
  rules.canonicalize(delta, "DELTA-Uni");

  auto guard = co_await set.write();
  auto& validators = guard->validators;
  auto it = std::find_if(validators.begin(), validators.end(),
                         [&](const ValidatorInfo& v) { return v.public_key == delta.public_key; });
  const bool found = it != validators.end();
  switch (op) {
    case ValidatorDeltaOp::Update:
      if (found) {
        const std::uint64_t old = it->stake;
        it->stake = std::max(it->stake, delta.stake);
        it->is_online = it->is_online || delta.is_online;
        VLOG_INFO(kLogTarget, "🧩 [DELTA-Uni] Updated validator {} stake {}=>{} (merged)", id, old, it->stake);
      } else {
        VLOG_INFO(kLogTarget, "🧩 [DELTA-Uni] Update->Insert validator {} stake {}", id, delta.stake);
        validators.push_back(std::move(delta));
      }
      break;
    case ValidatorDeltaOp::Remove:
      if (found) {
        it->is_online = false;
        VLOG_INFO(kLogTarget, "🧩 [DELTA-Uni] Soft-removed (marked offline) validator {}", id);
      } else {
        VLOG_DEBUG(kLogTarget, "🧩 [DELTA-Uni] Ignore remove for unknown validator {}", id);
      }
      break;
    case ValidatorDeltaOp::Add:
      if (found) {
        const std::uint64_t old = it->stake;
        it->stake = delta.stake;
        it->is_online = it->is_online || delta.is_online;
        VLOG_INFO(kLogTarget, "🧩 [DELTA-Uni] Add->Update validator {} stake {}=>{}", id, old, it->stake);
      } else {
        VLOG_INFO(kLogTarget, "🧩 [DELTA-Uni] Added validator {} stake {}", id, delta.stake);
        validators.push_back(std::move(delta));
      }
      break;
  }
  guard->epoch = std::max(guard->epoch, epoch);
  std::stable_sort(validators.begin(), validators.end(),
                   [](const ValidatorInfo& a, const ValidatorInfo& b) { return a.public_key < b.public_key; });
  validators.erase(std::unique(validators.begin(), validators.end(),
                               [](const ValidatorInfo& a, const ValidatorInfo& b) { return a.public_key == b.public_key; }),
                   validators.end());
  for (auto& v : validators) rules.canonicalize(v, "DELTA-Uni");
  guard->total_stake = vm_total(validators, rules);
}

std::array<std::uint8_t, 57> validator_record_message(const ValidatorKey& key, std::uint64_t stake, bool online,
                                                      std::uint64_t timestamp_ms, std::uint64_t epoch) {
  std::array<std::uint8_t, 57> out{};
  std::copy(key.begin(), key.end(), out.begin());
  const auto put_le = [&out](std::size_t at, std::uint64_t v) {
    for (std::size_t i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put_le(32, stake);
  out[40] = online ? 1 : 0;
  put_le(41, timestamp_ms);
  put_le(49, epoch);
  return out;
}

runtime::Task<void> handle_validator_record(const ValidatorMessageRules& rules, const ValidatorRecordServices& services,
                                            std::string pubkey_b58, std::uint64_t stake, bool online,
                                            std::uint64_t timestamp_ms, std::uint64_t epoch,
                                            std::string signature_b58) {
  ValidatorKey key{};
  if (!util::base58_decode_into(pubkey_b58, key) || !crypto::ed25519_is_valid_point(key)) co_return;
  std::array<std::uint8_t, 64> signature{};
  if (!util::base58_decode_into(signature_b58, signature) || (signature[63] & 0xE0) != 0) co_return;
  const std::string who = vm_prefix(pubkey_b58, 8);
  const auto message = validator_record_message(key, stake, online, timestamp_ms, epoch);
  if (!crypto::ed25519_verify(key, message, signature)) {
    VLOG_WARN(kLogTarget, "⚠️ [VALIDATOR RECORD-Uni] Signature verify failed for {}", who);
    co_return;
  }
  const std::uint64_t authoritative = rules.authoritative_stake(pubkey_b58);
  const std::uint64_t min = rules.min_stake();
  if (authoritative == 0 || authoritative < min) {
    VLOG_INFO(kLogTarget,
              "🚫 [VALIDATOR RECORD-Uni] Ignoring {} as observer/non-voting (signed_stake={}, authoritative_stake={}, "
              "min={})",
              who, stake, authoritative, min);
    co_return;
  }
  if (services.apply_delta) {
    std::string json = fmt::format(
        R"({{"public_key":[{}],"stake":{},"is_online":{},"signer":null,"last_seen_instant":null,"slash_count":0,)"
        R"("auto_stake_assigned":false}})",
        fmt::join(key, ","), authoritative, online);
    co_await services.apply_delta(std::move(json), epoch);
  }
  if (!rules.allowed(pubkey_b58)) {
    VLOG_INFO(kLogTarget, "[STATIC VALIDATORS] Ignoring ValidatorRecord for non-configured validator {}",
              vm_prefix(pubkey_b58, 12));
    VLOG_INFO(kLogTarget, "🚫 [VALIDATOR RECORD-Uni] Skipped persisting {} due to static-only policy", who);
    co_return;
  }
  if (auto registered = co_await services.ensure_registered(pubkey_b58); !registered) {
    VLOG_WARN(kLogTarget, "⚠️ [VALIDATOR RECORD-Uni] ensure_validator_registered({}) failed: {}", who,
              registered.error());
  }
  if (auto persisted = co_await services.override_stake(pubkey_b58, authoritative); !persisted) {
    VLOG_WARN(kLogTarget, "⚠️ [VALIDATOR RECORD-Uni] override_total_stake_for_validator({}) failed: {}", who,
              persisted.error());
  } else {
    VLOG_INFO(kLogTarget, "✅ [VALIDATOR RECORD-Uni] Persisted stake={} for {}", authoritative, who);
  }
}

runtime::Task<void> handle_validator_announcement(SetLock& set, const ValidatorMessageRules& rules,
                                                  std::string validator_id, std::uint64_t stake, std::string status) {
  VLOG_INFO(kLogTarget, "📢 [VALIDATOR ANNOUNCE - Uni] Received from {}: stake={}, status={}", validator_id, stake,
            status);
  if (!rules.allowed(validator_id)) {
    VLOG_INFO(kLogTarget, "🚫 [VALIDATOR ANNOUNCE - Uni] Ignoring {} due to static-only validator policy",
              vm_prefix(validator_id, 8));
    co_return;
  }
  if (status != "active") co_return;
  const std::uint64_t authoritative = rules.authoritative_stake(validator_id);
  const std::uint64_t min = rules.min_stake();
  if (authoritative == 0 || authoritative < min) {
    VLOG_INFO(kLogTarget,
              "🚫 [VALIDATOR ANNOUNCE - Uni] Ignoring {} as observer/non-voting (announced_stake={}, "
              "authoritative_stake={}, min={})",
              vm_prefix(validator_id, 8), stake, authoritative, min);
    co_return;
  }
  ValidatorKey key{};
  if (!util::base58_decode_into(validator_id, key) || !crypto::ed25519_is_valid_point(key)) co_return;
  auto guard = co_await set.write();
  auto& validators = guard->validators;
  auto it = std::find_if(validators.begin(), validators.end(),
                         [&](const ValidatorInfo& v) { return v.public_key == key; });
  if (it != validators.end()) {
    const std::uint64_t old = it->stake;
    it->stake = authoritative;
    it->is_online = true;
    VLOG_INFO(kLogTarget, "🔄 [VALIDATOR ANNOUNCE - Uni] Updated validator {} stake: {} -> {}", validator_id, old,
              authoritative);
  } else {
    ValidatorInfo added(key, authoritative, true);
    added.last_seen = util::monotonic_now();
    validators.push_back(std::move(added));
    VLOG_INFO(kLogTarget, "✅ [VALIDATOR ANNOUNCE - Uni] Added new validator {} with stake {}", validator_id,
              authoritative);
  }
  guard->total_stake = vm_total(validators, rules);
  if (rules.spawn_persist) rules.spawn_persist(validator_id, authoritative);
}

}  // namespace velta::validator
