#include "validator/delta_apply.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "consensus/vote_gate.hpp"
#include "crypto/ed25519.hpp"
#include "genesis/validator_json.hpp"
#include "json/value.hpp"
#include "metrics/metrics.hpp"
#include "node/node_identity.hpp"
#include "runtime/sync.hpp"
#include "sync/slot_manager.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "validator/epoch_freeze.hpp"
#include "validator/liveness.hpp"
#include "validator/log_target.hpp"
#include "validator/refresh.hpp"
#include "validator/refresh_commit.hpp"
#include "validator/static_validators.hpp"

namespace velta::validator {

namespace {

std::string_view delta_op_name(ValidatorDeltaOp op) {
  switch (op) {
    case ValidatorDeltaOp::Add: return "Add";
    case ValidatorDeltaOp::Remove: return "Remove";
    case ValidatorDeltaOp::Update: return "Update";
  }
  return "Unknown";
}

std::string delta_key_tag(const ValidatorKey& key) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", key[0], key[1], key[2], key[3]);
}

enum class DeltaSignature { kVerified, kUnverified, kRefused };

DeltaSignature delta_signature_check(const nlohmann::json& object, const ValidatorInfo& record) {
  const auto tag = delta_key_tag(record.public_key);
  const auto signature = object.find("signature_b58");
  const auto signed_epoch = object.find("epoch");
  if (signature == object.end() || !signature->is_string() || signed_epoch == object.end()) {
    VLOG_DEBUG(kLogTarget, "[VALIDATOR DELTA] Unsigned discovery delta received for key {}", tag);
    return DeltaSignature::kUnverified;
  }
  if (!signed_epoch->is_number_unsigned()) return DeltaSignature::kUnverified;
  const Bytes message = delta_signature_message(record.public_key, record.stake, record.is_online,
                                                signed_epoch->get<std::uint64_t>());
  auto decoded = util::base58_decode(signature->get<std::string>());
  if (!decoded) {
    VLOG_WARN(kLogTarget, "[VALIDATOR DELTA] Base58 decode signature failed: {}", decoded.error());
    return DeltaSignature::kRefused;
  }
  if (decoded->size() != 64) {
    VLOG_WARN(kLogTarget, "[VALIDATOR DELTA] Signature length {} invalid for key {}", decoded->size(), tag);
    return DeltaSignature::kRefused;
  }
  if ((*decoded)[63] > 31) {
    VLOG_WARN(kLogTarget, "[VALIDATOR DELTA] Malformed signature bytes for key {}", tag);
    return DeltaSignature::kRefused;
  }
  if (!crypto::ed25519_verify(record.public_key, message, *decoded)) {
    VLOG_WARN(kLogTarget, "[VALIDATOR DELTA] Signature invalid for validator {}: {}", tag, "signature mismatch");
    return DeltaSignature::kRefused;
  }
  VLOG_DEBUG(kLogTarget, "[VALIDATOR DELTA] Signature verified for key {}", tag);
  return DeltaSignature::kVerified;
}

}  // namespace

bool is_configured_validator(std::string_view key_text, const StaticValidatorSet& static_set) {
  if (!static_set) return true;
  ValidatorKey key{};
  if (!util::base58_decode_into(key_text, key)) return false;
  return static_set->contains(key);
}

bool is_configured_validator(std::string_view key_text) {
  return is_configured_validator(key_text, static_validator_set());
}

bool check_gossip_stake_claim(ValidatorInfo& record,
                              const std::function<std::uint64_t(std::string_view)>& authoritative) {
  const std::string text = util::base58_encode(record.public_key);
  const std::uint64_t stake = authoritative(text);
  if (stake == 0) return false;
  if (record.stake != stake) {
    VLOG_WARN(kLogTarget, "[CONSENSUS SECURITY] Ignoring gossip stake claim for {}: claimed={}, authoritative={}",
              key_prefix(text, 12), record.stake, stake);
  }
  record.stake = stake;
  return true;
}

DeltaApplyRules process_delta_apply_rules() {
  DeltaApplyRules rules;
  rules.limits = consensus::epoch_skew_limits();
  rules.current_slot = []() -> std::optional<std::uint64_t> {
    auto slots = sync::global_slot_manager();
    if (!slots) return std::nullopt;
    return slots->current_slot();
  };
  rules.authoritative_stake = [](std::string_view id) { return consensus::stored_validator_total_stake(id); };
  rules.configured = [](std::string_view id) { return is_configured_validator(id); };
  rules.own_key = node::clone_node_keypair().public_key;
  return rules;
}

runtime::Task<void> apply_validator_delta(ValidatorSetManager& manager, std::string validator_json,
                                          std::uint64_t epoch, ValidatorDeltaOp op, const DeltaApplyRules& rules) {
  // Skew gate against the set epoch, or the clock epoch when that runs more than two ahead.
  std::uint64_t set_epoch = 0;
  {
    auto guard = co_await manager.cached_set->read();
    set_epoch = guard->epoch;
  }
  const std::optional<std::uint64_t> slot = rules.current_slot ? rules.current_slot() : std::nullopt;
  const std::uint64_t clock_epoch = slot ? *slot / kSlotsPerStakingEpoch : set_epoch;
  const std::uint64_t current =
      set_epoch <= std::numeric_limits<std::uint64_t>::max() - 2 && clock_epoch > set_epoch + 2 ? clock_epoch - 1
                                                                                                 : set_epoch;
  if (epoch > current && epoch - current > rules.limits.lead) {
    metrics::metric_cells().validator_skew_rejects_total.add();
    VLOG_DEBUG(kLogTarget, "[VALIDATOR DELTA] Ignoring future delta epoch={} (effective_current={}, lead>{})", epoch,
               current, rules.limits.lead);
    co_return;
  }
  if (current > epoch && current - epoch > rules.limits.lag) {
    metrics::metric_cells().validator_skew_rejects_total.add();
    VLOG_DEBUG(kLogTarget, "[VALIDATOR DELTA] Ignoring stale delta epoch={} (effective_current={}, lag>{})", epoch,
               current, rules.limits.lag);
    co_return;
  }

  auto value = json::parse_value(validator_json);
  if (!value) {
    VLOG_WARN(kLogTarget, "[VALIDATOR DELTA] Failed to parse delta validator JSON: {}", value.error().to_string());
    co_return;
  }
  auto mapped = genesis::parse_validator_info(validator_json);
  if (!mapped) {
    VLOG_WARN(kLogTarget, "[VALIDATOR DELTA] Failed to map JSON to ValidatorInfo: {}", mapped.error().to_string());
    co_return;
  }
  ValidatorInfo record = std::move(*mapped);
  record.last_seen.reset();
  record.signing_key.reset();
  record.slash_count = 0;

  const DeltaSignature signature =
      value->is_object() ? delta_signature_check(*value, record) : DeltaSignature::kUnverified;
  if (signature == DeltaSignature::kRefused) co_return;
  const bool verified = signature == DeltaSignature::kVerified;

  const std::string text = util::base58_encode(record.public_key);
  const std::string tag = delta_key_tag(record.public_key);
  if (rules.configured && !rules.configured(text)) {
    VLOG_INFO(kLogTarget, "[STATIC VALIDATORS] Ignoring delta for non-configured validator {}", key_prefix(text, 12));
    co_return;
  }
  if (op == ValidatorDeltaOp::Remove) {
    if (rules.authoritative_stake(text) != 0) {
      VLOG_WARN(kLogTarget, "[CONSENSUS SECURITY] Ignoring gossip removal of staked validator {}", key_prefix(text, 12));
      co_return;
    }
  } else if (!check_gossip_stake_claim(record, rules.authoritative_stake)) {
    VLOG_WARN(kLogTarget, "[CONSENSUS SECURITY] Ignoring unstaked gossip validator {}", key_prefix(text, 12));
    co_return;
  }
  if (!verified) {
    record.is_online = false;
    record.last_seen.reset();
  }

  auto guard = co_await runtime::write_lock_with_timeout(*manager.cached_set, kDeltaWriteTimeout);
  if (!guard) {
    VLOG_WARN(kLogTarget, "[VALIDATOR DELTA] cached_set write lock timeout (500ms) \u2014 skipping delta (epoch={})",
              epoch);
    co_return;
  }
  ValidatorSet& set = **guard;
  if (epoch < set.epoch) co_return;
  if (record.public_key == rules.own_key) {
    VLOG_DEBUG(kLogTarget, "[SELF-EXCLUSION] Ignoring delta operation {} on self validator", delta_op_name(op));
    co_return;
  }
  auto& list = set.validators;
  auto entry = std::find_if(list.begin(), list.end(),
                            [&](const ValidatorInfo& v) { return v.public_key == record.public_key; });
  switch (op) {
    case ValidatorDeltaOp::Update:
      if (entry == list.end()) {
        list.push_back(record);
      } else {
        entry->stake = record.stake;
        if (verified) entry->is_online = record.is_online;
      }
      break;
    case ValidatorDeltaOp::Remove:
      std::erase_if(list, [&](const ValidatorInfo& v) { return v.public_key == record.public_key; });
      break;
    case ValidatorDeltaOp::Add:
      if (entry == list.end()) {
        list.push_back(record);
      } else {
        entry->stake = record.stake;
        if (verified && record.is_online && !entry->is_online) entry->is_online = true;
      }
      break;
  }
  sort_and_dedupe(list);
  set.total_stake = total_eligible_stake(list);
  if (verified) set.epoch = epoch;
  VLOG_INFO(kLogTarget, "[VALIDATOR DELTA] Applied {} epoch={} now validators={} total_stake={} (key={})",
            delta_op_name(op), set.epoch, list.size(), set.total_stake, tag);
  publish_directory_snapshot(set);
}

runtime::Task<void> apply_validator_delta(std::string validator_json, std::uint64_t epoch, ValidatorDeltaOp op) {
  auto manager = get_validator_set_manager();
  if (!manager) co_return;
  const DeltaApplyRules rules = process_delta_apply_rules();
  auto applying = apply_validator_delta(*manager, std::move(validator_json), epoch, op, rules);
  co_await std::move(applying);
}

void wire_directory_gossip(std::function<runtime::Task<void>(std::string, std::uint64_t)>& add,
                           std::function<runtime::Task<void>(std::string)>& seen,
                           std::function<runtime::Task<void>(std::string, std::uint64_t, std::uint8_t)>& delta) {
  add = [](std::string json, std::uint64_t epoch) {
    return apply_validator_delta(std::move(json), epoch, ValidatorDeltaOp::Add);
  };
  seen = mark_validator_seen_text;
  delta = [](std::string json, std::uint64_t epoch, std::uint8_t op) -> runtime::Task<void> {
    if (op > static_cast<std::uint8_t>(ValidatorDeltaOp::Update)) co_return;
    auto applying = apply_validator_delta(std::move(json), epoch, static_cast<ValidatorDeltaOp>(op));
    co_await std::move(applying);
  };
}

}  // namespace velta::validator
