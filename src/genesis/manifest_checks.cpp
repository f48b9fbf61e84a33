#include "genesis/manifest_checks.hpp"

#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "crypto/ed25519.hpp"
#include "util/base58.hpp"
#include "util/u128.hpp"

namespace velta::genesis {

Status validate_genesis_manifest(std::span<const GenesisValidator> validators,
                                 std::span<const GenesisAccount> accounts) {
  if (validators.empty()) return Err("Refusing an empty genesis validator set");
  if (accounts.empty()) return Err("Refusing an empty genesis account manifest");

  std::set<std::string, std::less<>> validator_keys;
  for (const auto& v : validators) {
    if (!validator_keys.insert(v.pubkey).second) return Err(fmt::format("Duplicate genesis validator {}", v.pubkey));
    if (v.stake == 0) return Err(fmt::format("Genesis validator {} has zero stake", v.pubkey));
    auto raw = util::base58_decode(v.pubkey);
    if (!raw) return Err(fmt::format("Invalid genesis pubkey {}: {}", v.pubkey, raw.error()));
    if (raw->size() != crypto::kEd25519PublicKeyLen) {
      return Err(fmt::format("Invalid genesis pubkey length for {}: expected 32, got {}", v.pubkey, raw->size()));
    }
    if (!crypto::ed25519_is_valid_point(*raw)) {
      return Err(fmt::format("Invalid genesis pubkey {}: {}", v.pubkey, "not a valid Ed25519 public key"));
    }
  }

  std::set<std::string, std::less<>> account_keys;
  std::map<std::string, std::uint64_t, std::less<>> liquid_balances;
  std::set<std::string, std::less<>> vote_account_owners;
  u128 total = 0;
  for (const auto& a : accounts) {
    if (a.public_key.empty()) return Err(fmt::format("Genesis account {} has an empty public key", a.name));
    if (!account_keys.insert(a.public_key).second) return Err(fmt::format("Duplicate genesis account {}", a.public_key));
    if (total > kU128Max - a.balance) return Err("Genesis total supply overflow");
    total += a.balance;

    std::string_view type = account_type_of(a);
    if (type == kAccountTypeVote) {
      if (!a.validator_identity) return Err(fmt::format("Genesis vote account {} has no validator_identity", a.public_key));
      const std::string& id = *a.validator_identity;
      if (!validator_keys.contains(id)) {
        return Err(fmt::format("Genesis vote account {} references unknown validator {}", a.public_key, id));
      }
      if (a.commission && *a.commission > 100) {
        return Err(fmt::format("Genesis vote account {} has commission above 100", a.public_key));
      }
      if (!vote_account_owners.insert(id).second) {
        return Err(fmt::format("Multiple genesis vote accounts for validator {}", id));
      }
    } else if (type == kAccountTypeStake) {
      if (!a.validator_identity) return Err(fmt::format("Genesis stake account {} has no validator_identity", a.public_key));
      if (!validator_keys.contains(*a.validator_identity)) {
        return Err(fmt::format("Genesis stake account {} references unknown validator {}", a.public_key,
                               *a.validator_identity));
      }
      if (a.balance > kMaxStakeAccountBalance) {
        return Err(fmt::format("Genesis stake account {} balance overflows rent reserve", a.public_key));
      }
    } else if (type == kAccountTypeBalance) {
      liquid_balances.emplace(a.public_key, a.balance);
    } else {
      return Err(fmt::format("Unsupported genesis account type {} for {}", type, a.public_key));
    }
  }
  if (total > MAX_SUPPLY) {
    return Err(fmt::format("Genesis total supply {} exceeds MAX_SUPPLY {}", u128_to_string(total), MAX_SUPPLY));
  }

  for (const auto& v : validators) {
    auto liquid = liquid_balances.find(v.pubkey);
    if (liquid == liquid_balances.end()) {
      return Err(fmt::format("Genesis validator {} has no liquid account in the account manifest", v.pubkey));
    }
    if (liquid->second != v.balance) {
      return Err(fmt::format("Genesis validator {} balance mismatch: validator config={}, account manifest={}",
                             v.pubkey, v.balance, liquid->second));
    }
    if (!vote_account_owners.contains(v.pubkey)) return Err(fmt::format("Genesis validator {} has no vote account", v.pubkey));
  }
  return {};
}

}  // namespace velta::genesis
