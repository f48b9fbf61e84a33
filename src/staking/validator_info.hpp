#pragma once
// The record of `validators_cf` (key: the 32 raw key bytes). Compact form, 58 bytes: the
// key as a counted byte string of 32 that must be a valid Ed25519 point, stake, two flag
// bytes, quarantine slot.
#include <array>
#include <cstdint>

#include "codec/compact.hpp"
#include "codec/ed25519_fields.hpp"

namespace velta::staking {

struct ValidatorInfo {
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t stake = 0;
  bool is_online = false;
  bool auto_stake_assigned = false;
  std::uint64_t slash_quarantine_until = 0;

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
