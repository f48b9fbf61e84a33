#pragma once
// A validator entry of the validator directory, and its record in `validators_cf` (key: the
// 32 raw key bytes). Compact form, 58 bytes: the key as a counted byte string of 32 that must
// be a valid Ed25519 point, stake, two flag bytes, quarantine slot. `last_seen`, `signing_key`
// and `slash_count` live in memory only: no encoding carries them.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "codec/compact.hpp"
#include "codec/ed25519_fields.hpp"
#include "crypto/ed25519.hpp"

namespace velta::staking {

struct ValidatorInfo {
  ValidatorInfo() = default;
  // The serialised fields; the in-memory ones start empty.
  ValidatorInfo(const std::array<std::uint8_t, 32>& key, std::uint64_t stake_ = 0, bool online = false,
                                bool auto_staked = false, std::uint64_t quarantine_until = 0)
      : public_key(key),
        stake(stake_),
        is_online(online),
        auto_stake_assigned(auto_staked),
        slash_quarantine_until(quarantine_until) {}

  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t stake = 0;
  bool is_online = false;
  bool auto_stake_assigned = false;
  std::uint64_t slash_quarantine_until = 0;
  // Latest sighting (monotonic clock), absent when never seen.
  std::optional<std::chrono::steady_clock::time_point> last_seen;
  std::shared_ptr<const crypto::Ed25519KeyPair> signing_key;
  std::uint32_t slash_count = 0;  // slashes applied in this process, saturating

  bool operator==(const ValidatorInfo&) const = default;
};

template <class V, codec::RecordOf<ValidatorInfo> T>
void compact_fields(V& v, T& x) {
  v(codec::ed25519_key(x.public_key), x.stake, x.is_online, x.auto_stake_assigned, x.slash_quarantine_until);
}

inline constexpr std::size_t kValidatorInfoLen = 58;

// A value of `validators_cf`; a key that is not a valid Ed25519 point is an error.
inline codec::CompactResult<ValidatorInfo> decode_validator_record(ByteView value) {
  return codec::compact_decode<ValidatorInfo>(value);
}

}  // namespace velta::staking
