#include "validator/liveness.hpp"

#include <algorithm>

#include "network/peer_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/sync.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "validator/log_target.hpp"
#include "validator/refresh.hpp"

namespace velta::validator {

namespace {

constexpr std::string_view kOverlayPrefix = "val_total:";

std::uint64_t liveness_whole_secs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

runtime::Task<void> mark_validator_seen(ValidatorSetManager& manager, ValidatorKey key) {
  auto guard = co_await runtime::write_lock_with_timeout(*manager.cached_set, kSightingWriteTimeout);
  if (!guard) {
    VLOG_TRACE(kLogTarget, "Skipped mark_validator_seen due to lock contention");
    co_return;
  }
  for (auto& v : (*guard)->validators) {
    if (v.public_key != key) continue;
    v.last_seen = util::monotonic_now();
    v.is_online = true;
    break;
  }
}

runtime::Task<void> mark_validator_seen(ValidatorKey key) {
  auto manager = get_validator_set_manager();
  if (!manager) co_return;
  auto marking = mark_validator_seen(*manager, key);
  co_await std::move(marking);
}

runtime::Task<void> mark_validator_seen_text(std::string id) {
  ValidatorKey key{};
  if (!util::base58_decode_into(id, key)) co_return;
  auto marking = mark_validator_seen(key);
  co_await std::move(marking);
}

LivenessSettings read_liveness_settings() {
  LivenessSettings s;
  s.grace_secs = util::env_unsigned<std::uint64_t>("VALIDATOR_ONLINE_GRACE_SECS", 0);
  s.offline_after_secs = util::env_unsigned<std::uint64_t>("VALIDATOR_OFFLINE_AFTER_SECS", kDefaultOfflineAfterSecs);
  return s;
}

std::set<std::string> live_validator_texts(const std::vector<PeerLiveness>& peers) {
  std::set<std::string> live;
  for (const auto& p : peers) {
    const auto idle_secs = std::chrono::duration_cast<std::chrono::seconds>(p.idle);
    if (!p.quic_live && idle_secs > kLiveActivityWindow) continue;
    live.insert(p.peer_id);
    if (p.validator_pubkey) live.insert(*p.validator_pubkey);
  }
  return live;
}

void mark_liveness(std::vector<ValidatorInfo>& candidates, const std::set<std::string>& live,
                   const LivenessSettings& settings, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::duration uptime, std::string_view self_key_text) {
  for (auto& v : candidates) {
    const std::string text = util::base58_encode(v.public_key);
    if (text == self_key_text) continue;
    const auto shown = key_prefix(text, 12);
    if (live.contains(text)) {
      if (!v.last_seen) {
        VLOG_INFO(kLogTarget, "[LIVENESS BRIDGE] Validator {} has live QUIC but no last_seen - promoting to seen", shown);
        v.last_seen = util::monotonic_now();
      }
      const std::uint64_t silent = liveness_whole_secs(*v.last_seen, now);
      if (silent > settings.offline_after_secs) {
        VLOG_INFO(kLogTarget, "[LIVENESS BRIDGE] Validator {} last_seen stale ({}s) but QUIC alive - keeping online",
                  shown, silent);
        v.last_seen = util::monotonic_now();
      }
      v.is_online = true;
    } else if (v.last_seen) {
      const std::uint64_t silent = liveness_whole_secs(*v.last_seen, now);
      if (silent <= settings.offline_after_secs) {
        v.is_online = true;
      } else {
        if (v.is_online) {
          VLOG_INFO(kLogTarget, "[LIVENESS] Marking validator {} offline (silent {}s > {}s)", shown, silent,
                    settings.offline_after_secs);
        }
        v.is_online = false;
      }
    } else {
      const auto up = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count());
      if (settings.grace_secs != 0 && up <= settings.grace_secs) {
        v.is_online = true;
      } else {
        if (v.is_online) {
          VLOG_INFO(kLogTarget,
                    "[LIVENESS] Marking unseen validator {} offline (no sightings, no QUIC; uptime {}s grace {}s)",
                    shown, up, settings.grace_secs);
        }
        v.is_online = false;
      }
    }
  }
}

std::vector<std::pair<std::string, std::uint64_t>> stake_overlay_pairs(const storage::Store& db) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  const auto cf = db.cf(storage::STAKE_CF);
  if (!cf) return out;
  auto cursor = db.cursor(cf);
  for (cursor.seek(kOverlayPrefix); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!key.starts_with(kOverlayPrefix)) break;
    const ByteView value = cursor.value();
    if (!util::is_valid_utf8(key) || value.size() != 8) continue;
    std::uint64_t stake = 0;
    for (int i = 7; i >= 0; --i) stake = (stake << 8) | value[static_cast<std::size_t>(i)];
    out.emplace_back(std::string(key.substr(kOverlayPrefix.size())), stake);
  }
  return out;
}

void apply_stake_overlay(std::vector<ValidatorInfo>& candidates,
                         const std::vector<std::pair<std::string, std::uint64_t>>& pairs) {
  for (const auto& [text, stake] : pairs) {
    ValidatorKey key{};
    if (!util::base58_decode_into(text, key)) continue;
    auto it = std::find_if(candidates.begin(), candidates.end(),
                           [&](const ValidatorInfo& v) { return v.public_key == key; });
    if (it == candidates.end() || it->stake == stake) continue;
    VLOG_INFO(kLogTarget, "[STAKE OVERLAY] {} stake {} -> {} (on-chain delegation applied)", key_prefix(text, 12),
              it->stake, stake);
    it->stake = stake;
  }
}

runtime::Task<void> liveness_stage(ValidatorSetManager& manager, network::PeerManager* peers,
                                   std::vector<ValidatorInfo>& candidates, std::string_view self_key_text) {
  const LivenessSettings settings = read_liveness_settings();
  const auto now = util::monotonic_now();
  const std::set<std::string> live =
      peers ? live_validator_texts(peer_liveness_entries(*peers)) : std::set<std::string>{};
  mark_liveness(candidates, live, settings, now, manager.uptime(), self_key_text);
  sort_and_dedupe(candidates);
  if (!manager.db) co_return;
  auto read = [db = manager.db] { return stake_overlay_pairs(*db); };
  const auto pairs = co_await runtime::run_blocking(std::move(read));
  apply_stake_overlay(candidates, pairs);
}

}  // namespace velta::validator
