#include "validator/directory.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crypto/blake3.hpp"
#include "node/config_cache.hpp"
#include "node/node_identity.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/bytes.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/recovery_mode.hpp"
#include "util/saturating.hpp"
#include "util/set_once.hpp"
#include "vornic/validator_directory.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::validator {

namespace {
util::SetOnce<std::shared_ptr<ValidatorSetManager>> g_directory_manager{"VALIDATOR_SET_MANAGER"};
}  // namespace

ValidatorSetManager::ValidatorSetManager(std::shared_ptr<storage::Store> db_handle, SharedSetLock set_lock,
                                         std::shared_ptr<network::GossipNetworkGDP> gossip_network)
    : db(std::move(db_handle)),
      cached_set(std::move(set_lock)),
      gossip(std::move(gossip_network)),
      last_self_record(std::make_shared<runtime::RwLock<std::optional<SelfRecord>>>()),
      epoch_snapshot(std::make_shared<SetLock>()),
      created_at(util::monotonic_now()) {}

std::chrono::steady_clock::duration ValidatorSetManager::uptime() const {
  auto elapsed = util::monotonic_now() - created_at;
  return elapsed.count() < 0 ? std::chrono::steady_clock::duration::zero() : elapsed;
}

runtime::Task<ValidatorSet> ValidatorSetManager::get_validator_set() const {
  auto guard = co_await cached_set->read();
  co_return ValidatorSet(*guard);
}

std::shared_ptr<ValidatorSetManager> with_quellon(std::shared_ptr<ValidatorSetManager> manager,
                                                  std::shared_ptr<quellon::QuellonValidatorManager> quellon) {
  manager->quellon_manager = std::move(quellon);
  return manager;
}

void set_global_validator_set_manager(std::shared_ptr<ValidatorSetManager> manager) {
  if (g_directory_manager.is_set()) return;
  g_directory_manager.set(std::move(manager));
}

std::shared_ptr<ValidatorSetManager> get_validator_set_manager() {
  const auto* cell = g_directory_manager.get();
  return cell != nullptr ? *cell : nullptr;
}

std::uint64_t consensus_min_stake() { return staking::min_validator_stake(); }

std::uint64_t stake_filter(std::uint64_t stake) { return staking::effective_stake(stake); }

std::uint64_t total_eligible_stake(const std::vector<ValidatorInfo>& validators) {
  std::uint64_t total = 0;
  for (const auto& v : validators) total = util::saturating_add(total, stake_filter(v.stake));
  return total;
}

void publish_directory_snapshot(const ValidatorSet& set) {
  vornic::publish_validator_snapshot(vornic::build_validator_snapshot(set));
}

std::string validator_set_hash(const ValidatorSet& set) {
  std::vector<const ValidatorInfo*> sorted;
  sorted.reserve(set.validators.size());
  for (const auto& v : set.validators) sorted.push_back(&v);
  std::sort(sorted.begin(), sorted.end(), [](const ValidatorInfo* a, const ValidatorInfo* b) {
    return a->public_key < b->public_key;
  });
  Bytes input;
  input.reserve(sorted.size() * 40);
  for (const ValidatorInfo* v : sorted) {
    input.insert(input.end(), v->public_key.begin(), v->public_key.end());
    for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(v->stake >> (8 * i)));
  }
  return util::hex_encode(crypto::blake3(input));
}

std::string validator_info_json(const ValidatorInfo& info) {
  return fmt::format(R"({{"public_key":[{}],"stake":{},"is_online":{},"auto_stake_assigned":{},"slash_quarantine_until":{}}})",
                     fmt::join(info.public_key, ","), info.stake, info.is_online, info.auto_stake_assigned,
                     info.slash_quarantine_until);
}

bool is_validator_runtime() {
  auto role = util::node_type();
  if (!role) return false;
  std::string lower = *role;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower != "validator") return false;
  if (vornic::voting_disabled()) return false;
  if (node::config_or_default().disable_consensus) return false;
  return !util::recovery_mode_active();
}

bool key_allowed(const ValidatorKey& key, const StaticValidatorSet& static_set) {
  return !static_set || static_set->contains(key);
}

std::string node_key_text() { return node::node_pubkey_b58(); }

std::string_view key_prefix(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

}  // namespace velta::validator
