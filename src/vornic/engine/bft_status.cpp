#include "vornic/engine/bft_status.hpp"

#include <algorithm>
#include <set>

#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/saturating.hpp"

namespace velta::vornic {
namespace {

std::optional<Hash32> vote_stake_decode_hash(const std::string& text) {
  Hash32 out{};
  if (text.size() == 64) {
    if (!util::hex_decode_into(text, out)) return std::nullopt;
    return out;
  }
  auto bytes = util::base58_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

runtime::Task<std::uint64_t> bft_finalized_slot(VornicBft& engine) {
  auto guard = co_await engine.finalized_slot.read();
  co_return *guard;
}

runtime::Task<std::optional<std::string>> bft_finalized_hash(VornicBft& engine, std::uint64_t slot) {
  auto guard = co_await engine.finalized_hash_by_slot.read();
  auto it = guard->find(slot);
  if (it == guard->end()) co_return std::nullopt;
  co_return it->second;
}

runtime::Task<std::pair<std::uint64_t, std::uint64_t>> block_vote_stake(
    VornicBft& engine, std::uint64_t slot, const std::string& block_hash,
    runtime::RwLock<std::vector<genesis::ValidatorInfo>>* manager_set) {
  std::vector<genesis::ValidatorInfo> validators;
  if (manager_set != nullptr) {
    if (auto guard = co_await runtime::read_lock_with_timeout(*manager_set, kVoteStakeLockTimeout)) {
      validators = **guard;
    }
  }
  if (validators.empty() && engine.validator_set) {
    if (auto guard = co_await runtime::read_lock_with_timeout(*engine.validator_set, kVoteStakeLockTimeout)) {
      validators = (*guard)->validators;
    }
  }
  const std::uint64_t min_stake = staking::min_validator_stake();
  std::uint64_t total = 0;
  for (const auto& v : validators) {
    if (v.stake >= min_stake) total = util::saturating_add(total, v.stake);
  }
  const auto hash = vote_stake_decode_hash(block_hash);
  if (!hash) co_return std::pair<std::uint64_t, std::uint64_t>{0, total};
  auto pool = co_await runtime::read_lock_with_timeout(engine.vote_pool, kVoteStakeLockTimeout);
  if (!pool) co_return std::pair<std::uint64_t, std::uint64_t>{0, total};
  std::uint64_t yes = 0;
  auto votes = (*pool)->find(slot);
  if (votes != (*pool)->end()) {
    std::set<Ed25519PublicKeyBytes> counted;
    for (const SignedVote& vote : votes->second) {
      if (!vote.is_yes || vote.block_hash != *hash) continue;
      if (!counted.insert(vote.validator).second) continue;
      auto it = std::find_if(validators.begin(), validators.end(),
                             [&](const genesis::ValidatorInfo& v) { return v.public_key == vote.validator; });
      if (it != validators.end() && it->stake >= min_stake) yes = util::saturating_add(yes, it->stake);
    }
  }
  co_return std::pair<std::uint64_t, std::uint64_t>{yes, total};
}

}  // namespace velta::vornic
