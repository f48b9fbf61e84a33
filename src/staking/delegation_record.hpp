#pragma once
// The stake of one delegator with one validator (`stakes` column family, key
// "deleg:{delegator}:{validator}"). Compact form, 120 bytes: both keys as counted byte
// strings of 32 bytes that must be curve points, then five 8-byte numbers.
#include <array>
#include <cstdint>

#include "codec/compact.hpp"
#include "codec/ed25519_fields.hpp"

namespace velta::staking {

struct DelegationRecord {
  std::array<std::uint8_t, 32> delegator{};
  std::array<std::uint8_t, 32> validator{};
  std::uint64_t active_amount = 0;
  std::uint64_t pending_activation = 0;
  std::uint64_t pending_deactivation = 0;
  std::uint64_t last_update_epoch = 0;
  std::uint64_t withdrawable = 0;
  bool operator==(const DelegationRecord&) const = default;
};
template <class V, codec::RecordOf<DelegationRecord> T>
void compact_fields(V& v, T& x) {
  v(codec::ed25519_key(x.delegator), codec::ed25519_key(x.validator), x.active_amount, x.pending_activation,
    x.pending_deactivation, x.last_update_epoch, x.withdrawable);
}

}  // namespace velta::staking
