#pragma once
// A transaction forwarded to the slot leader with the results of its validation (the
// payload of an "FWTX" frame), and its compact form: 221 bytes plus the transaction bytes
// and 32 per read and write key.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/compact.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::tx_fabric {

enum class ForwardPriority : std::uint32_t { Standard = 0, Elevated = 1, High = 2, Critical = 3 };
constexpr std::uint32_t compact_variant_count(ForwardPriority) { return 4; }
// The tier as log lines print it.
inline constexpr std::array<std::string_view, 4> kForwardPriorityNames = {"Standard", "Elevated", "High", "Critical"};
constexpr std::string_view forward_priority_name(ForwardPriority p) {
  return kForwardPriorityNames[static_cast<std::size_t>(p)];
}

struct PreValidatedTx {
  Hash32 tx_hash{};
  Bytes tx_data;  // the compact Transaction record; empty when it did not encode
  Hash32 from{};
  Hash32 to{};
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;
  std::uint64_t timestamp = 0;
  ForwardPriority priority = ForwardPriority::Standard;
  std::uint64_t target_slot = 0;
  u128 received_at_ns = 0;
  u128 validated_at_ns = 0;
  Hash32 forwarder{};
  std::vector<Hash32> read_set;
  std::vector<Hash32> write_set;
  bool signature_verified = false;
  bool operator==(const PreValidatedTx&) const = default;
};
template <class V, codec::RecordOf<PreValidatedTx> T>
void compact_fields(V& v, T& x) {
  v(x.tx_hash, x.tx_data, x.from, x.to, x.amount, x.fee, x.timestamp, x.priority, x.target_slot, x.received_at_ns,
    x.validated_at_ns, x.forwarder, x.read_set, x.write_set, x.signature_verified);
}

}  // namespace velta::tx_fabric
