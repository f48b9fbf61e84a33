#pragma once
// The state a block changes and the hashes that commit to it:
//   delta hash  = one BLAKE3 over a tagged canonical form of the block's StateDelta;
//   state root  = BLAKE3(parent state root || delta hash), 32 zero bytes before block 0;
//   payload     = the delta in the compact form, sorted; its digest is the payload hash;
//   record      = block identity, the four hashes and the payload (`state_deltas`).
// Every byte here is shared by all nodes: orders, widths and byte orders are fixed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/state_delta.hpp"
#include "codec/compact.hpp"
#include "contract/contract_record.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

struct Block;

// Accounts keyed by address; std::string orders by unsigned bytes, a shorter prefix first.
using AccountDeltaMap = std::map<std::string, AccountDelta>;

// The changes of one block.
struct StateDelta {
  AccountDeltaMap accounts;
  std::vector<KvUpdate> kv_updates;
  std::vector<StakingOp> staking_ops;
  std::vector<contract::Contract> contract_deployments;
  std::vector<EvmStateChange> evm_changes;
  std::optional<Hash32> staking_digest;
};

// The delta hash; the only failures are encoding failures of a staking operation
// ("staking-op serialization failed: {}") or a deployment ("contract-deployment
// serialization failed: {}").
Result<Hash32> encode_state_delta_records(const AccountDeltaMap& accounts, const std::vector<KvUpdate>& kv_updates,
                                          const std::vector<StakingOp>& staking_ops,
                                          const std::vector<contract::Contract>& contract_deployments,
                                          const std::vector<EvmStateChange>& evm_changes,
                                          const std::optional<Hash32>& staking_digest);
Result<Hash32> encode_state_delta_records(const StateDelta& delta);

// "VELTA_EVM_DELTA_V1" and each change in list order; numbers big-endian.
Hash32 compute_evm_delta_hash(const std::vector<EvmStateChange>& changes);

// The form of a deployment that the delta hash covers: the compact form without `deployed_at`.
Bytes contract_hash_encoding(const contract::Contract& c);

// The payload of a delta: accounts sorted by address, key-value updates stably sorted by key.
StateDeltaPayload build_state_delta_payload(const StateDelta& delta);
// BLAKE3 of the payload's compact form.
Result<Hash32> compute_payload_hash(const StateDeltaPayload& payload);

// The stored state-delta record of one block.
struct StateDeltaRecord {
  std::uint16_t version = 1;
  std::uint64_t block_index = 0;
  std::uint64_t slot = 0;
  std::string block_hash;
  std::string previous_hash;
  Hash32 parent_state_root{};
  Hash32 state_root{};
  Hash32 delta_hash{};
  Hash32 payload_hash{};
  StateDeltaPayload payload;

  bool operator==(const StateDeltaRecord&) const = default;
};

template <class V, codec::RecordOf<StateDeltaRecord> T>
void compact_fields(V& v, T& r) {
  v(r.version, r.block_index, r.slot, r.block_hash, r.previous_hash, r.parent_state_root, r.state_root, r.delta_hash,
    r.payload_hash, r.payload);
}

// Fixed bytes of a record beyond its payload and the two hash strings' bytes.
inline constexpr std::size_t kStateDeltaRecordOverhead = 2 + 8 + 8 + 8 + 8 + 4 * 32;
static_assert(kStateDeltaRecordOverhead == 162);

Result<Bytes> serialize_state_delta(const StateDeltaRecord& record);

// BLAKE3(parent || delta).
Hash32 chain_state_root(const Hash32& parent_state_root, const Hash32& delta_hash);

// The transactions root of an apply result over 32-byte transaction hashes in block order:
// none gives 64 "0", one gives that hash, more give a BLAKE3 Merkle root (leaves BLAKE3(hash),
// an odd level repeats its last node). 64 lowercase hex digits.
std::string apply_result_tx_root(const std::vector<Hash32>& tx_hashes);

// The inverse of each operation, in reverse order.
std::vector<StakingOp> build_staking_undo(const std::vector<StakingOp>& staking_ops);

// Logs the one-time warning when VELTA_STATE_ROOT_HARD_REJECT is set to a value other than
// "1", "true", "TRUE", "yes" or "YES". Mismatches are always rejected: the answer is true.
bool state_root_hard_reject_notice();
// The warning decision for one value of the switch (unset: none).
bool state_root_hard_reject_warns(const std::optional<std::string>& value);

}  // namespace velta::blockchain
