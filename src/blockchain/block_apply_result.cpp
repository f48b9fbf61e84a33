#include "blockchain/block_apply_result.hpp"

#include "blockchain/block.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {

UndoBlock build_undo_block(const BlockApplyResult& r) {
  UndoBlock u;
  u.block_hash = r.block_hash;
  u.prior_accounts = r.prior_accounts;
  u.stake_ops.reserve(r.staking_undo.size());
  for (const auto& op : r.staking_undo) {
    u.stake_ops.push_back(std::visit(
        [](const auto& o) -> UndoOp {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, staking_op::Delegate>) {
            return undo::Undelegated{o.delegator, o.validator, o.amount};
          } else if constexpr (std::is_same_v<O, staking_op::Undelegate>) {
            return undo::Delegated{o.delegator, o.validator, o.amount};
          } else if constexpr (std::is_same_v<O, staking_op::RegisterValidator>) {
            return undo::RegistrationRemoved{o.validator, o.stake, o.commission_bps};
          } else if constexpr (std::is_same_v<O, staking_op::UnregisterValidator>) {
            return undo::Registered{o.validator, o.stake};
          } else if constexpr (std::is_same_v<O, staking_op::ValidatorExit>) {
            return undo::ValidatorExited{o.validator};
          } else {
            return undo::Withdrawn{o.delegator, o.validator};
          }
        },
        op));
  }
  u.nonce_preimages = r.evm_undo.nonce_preimages;
  u.account_preimages = r.evm_undo.account_preimages;
  u.code_hash_preimages = r.evm_undo.code_hash_preimages;
  u.storage_preimages = r.evm_undo.storage_preimages;
  return u;
}

Result<StateDeltaRecord> verify_apply_result_state_root(const Block& block, const BlockApplyResult& r) {
  auto delta_hash = encode_state_delta_records(r.accounts, r.kv_updates, r.staking_ops, r.contract_deployments,
                                               r.evm_changes, r.staking_digest);
  if (!delta_hash) return Err(std::move(delta_hash).error());
  if (*delta_hash != r.delta_hash) return Err("BlockApplyResult delta hash is not reproducible");

  StateDelta delta{r.accounts, r.kv_updates, r.staking_ops, r.contract_deployments, r.evm_changes, r.staking_digest};
  StateDeltaPayload payload = build_state_delta_payload(delta);

  auto decoded = util::hex_decode(r.state_root);
  if (!decoded) return Err("invalid state root hex: " + decoded.error());
  if (decoded->size() != 32) {
    return Err("invalid state root length " + std::to_string(decoded->size()) + "; expected 32");
  }
  Hash32 declared{};
  std::copy(decoded->begin(), decoded->end(), declared.begin());

  auto payload_hash = compute_payload_hash(payload);
  if (!payload_hash) return Err(std::move(payload_hash).error());

  if (chain_state_root(r.parent_state_root, r.delta_hash) != declared) {
    return Err("BlockApplyResult does not derive the declared state root");
  }

  StateDeltaRecord record;
  record.version = 1;
  record.block_index = block.index;
  record.slot = block.slot;
  record.block_hash = block.hash;
  record.previous_hash = block.previous_hash;
  record.parent_state_root = r.parent_state_root;
  record.state_root = declared;
  record.delta_hash = r.delta_hash;
  record.payload_hash = *payload_hash;
  record.payload = std::move(payload);
  return record;
}

}  // namespace velta::blockchain
