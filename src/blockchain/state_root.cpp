#include "blockchain/state_root.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "blockchain/block_hash.hpp"
#include "blockchain/log_target.hpp"
#include "crypto/blake3.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

template <class I>
void state_root_feed_le(crypto::Blake3Hasher& h, I v) {
  std::uint8_t b[sizeof(I)];
  for (std::size_t i = 0; i < sizeof(I); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(ByteView(b, sizeof(I)));
}

template <class I>
void state_root_feed_be(crypto::Blake3Hasher& h, I v) {
  std::uint8_t b[sizeof(I)];
  for (std::size_t i = 0; i < sizeof(I); ++i) b[sizeof(I) - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(ByteView(b, sizeof(I)));
}

void state_root_feed_text(crypto::Blake3Hasher& h, std::string_view s) {
  h.update(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

template <class I>
void state_root_put_le(Bytes& out, I v) {
  for (std::size_t i = 0; i < sizeof(I); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void state_root_put_string(Bytes& out, std::string_view s) {
  state_root_put_le<std::uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

bool state_root_key_less(const Bytes& a, const Bytes& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// References to the updates, stably sorted by key.
std::vector<const KvUpdate*> state_root_sorted_kv(const std::vector<KvUpdate>& kv) {
  std::vector<const KvUpdate*> refs;
  refs.reserve(kv.size());
  for (const auto& u : kv) refs.push_back(&u);
  std::stable_sort(refs.begin(), refs.end(),
                   [](const KvUpdate* a, const KvUpdate* b) { return state_root_key_less(a->key, b->key); });
  return refs;
}

}  // namespace

Bytes contract_hash_encoding(const contract::Contract& c) {
  Bytes out;
  out.reserve(8 * 4 + c.address.size() + c.deployer.size() + c.code.size() + c.entry_point.size() + 5 + 9 +
              (c.extra_text ? c.extra_text->size() : 0));
  state_root_put_string(out, c.address);
  state_root_put_string(out, c.deployer);
  state_root_put_le<std::uint64_t>(out, c.code.size());
  out.insert(out.end(), c.code.begin(), c.code.end());
  state_root_put_string(out, c.entry_point);
  state_root_put_le<std::uint32_t>(out, c.version);
  out.push_back(c.extra_flag ? 1 : 0);
  if (c.extra_text) {
    out.push_back(1);
    state_root_put_string(out, *c.extra_text);
  } else {
    out.push_back(0);
  }
  return out;
}

Hash32 compute_evm_delta_hash(const std::vector<EvmStateChange>& changes) {
  crypto::Blake3Hasher h;
  state_root_feed_text(h, "VELTA_EVM_DELTA_V1");
  for (const auto& change : changes) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, evm_change::Account>) {
            const std::uint8_t tag = 0x00;
            h.update(ByteView(&tag, 1)).update(c.address).update(c.balance);
            state_root_feed_be<std::uint64_t>(h, c.nonce);
            h.update(c.code_hash);
            const std::uint32_t len = c.code ? static_cast<std::uint32_t>(c.code->size()) : 0;
            state_root_feed_be<std::uint32_t>(h, len);
            if (c.code) h.update(*c.code);
          } else if constexpr (std::is_same_v<C, evm_change::Storage>) {
            const std::uint8_t tag = 0x01;
            h.update(ByteView(&tag, 1)).update(c.address).update(c.slot).update(c.value);
          } else {
            const std::uint8_t tag = 0x02;
            h.update(ByteView(&tag, 1)).update(c.address);
          }
        },
        change);
  }
  return h.finalize();
}

Result<Hash32> encode_state_delta_records(const AccountDeltaMap& accounts, const std::vector<KvUpdate>& kv_updates,
                                          const std::vector<StakingOp>& staking_ops,
                                          const std::vector<contract::Contract>& contract_deployments,
                                          const std::vector<EvmStateChange>& evm_changes,
                                          const std::optional<Hash32>& staking_digest) {
  crypto::Blake3Hasher h;
  for (const auto& [address, delta] : accounts) {
    state_root_feed_text(h, address);
    state_root_feed_le<u128>(h, delta.balance);
    if (delta.storage) {
      const std::uint8_t one = 1;
      h.update(ByteView(&one, 1));
      state_root_feed_le<std::uint64_t>(h, delta.storage->size());
      h.update(*delta.storage);
    } else {
      const std::uint8_t zero = 0;
      h.update(ByteView(&zero, 1));
    }
  }
  for (const KvUpdate* u : state_root_sorted_kv(kv_updates)) h.update(u->key).update(u->value);

  state_root_feed_text(h, "STK1");
  state_root_feed_le<std::uint64_t>(h, staking_ops.size());
  for (const auto& op : staking_ops) {
    auto enc = codec::compact_encode(op);
    if (!enc) return Err("staking-op serialization failed: " + enc.error().message);
    state_root_feed_le<std::uint64_t>(h, enc->size());
    h.update(*enc);
  }

  state_root_feed_text(h, "CTR1");
  state_root_feed_le<std::uint64_t>(h, contract_deployments.size());
  for (const auto& c : contract_deployments) {
    const Bytes enc = contract_hash_encoding(c);
    state_root_feed_le<std::uint64_t>(h, enc.size());
    h.update(enc);
  }

  if (!evm_changes.empty()) {
    state_root_feed_text(h, "EVM1");
    h.update(compute_evm_delta_hash(evm_changes));
  }
  if (staking_digest) {
    state_root_feed_text(h, "STK2");
    h.update(*staking_digest);
  }
  return h.finalize();
}

Result<Hash32> encode_state_delta_records(const StateDelta& d) {
  return encode_state_delta_records(d.accounts, d.kv_updates, d.staking_ops, d.contract_deployments, d.evm_changes,
                                    d.staking_digest);
}

StateDeltaPayload build_state_delta_payload(const StateDelta& d) {
  StateDeltaPayload p;
  p.accounts.reserve(d.accounts.size());
  for (const auto& [address, delta] : d.accounts) p.accounts.push_back({address, delta});
  p.kv_updates.reserve(d.kv_updates.size());
  for (const KvUpdate* u : state_root_sorted_kv(d.kv_updates)) p.kv_updates.push_back(*u);
  p.contract_deployments = d.contract_deployments;
  p.staking_ops = d.staking_ops;
  p.evm_changes = d.evm_changes;
  p.staking_digest = d.staking_digest;
  return p;
}

Result<Hash32> compute_payload_hash(const StateDeltaPayload& payload) {
  auto enc = codec::compact_encode(payload);
  if (!enc) return Err("state delta payload serialization failed: " + enc.error().message);
  return crypto::blake3(*enc);
}

Result<Bytes> serialize_state_delta(const StateDeltaRecord& record) {
  auto enc = codec::compact_encode(record);
  if (!enc) return Err("state delta serialization failed: " + enc.error().message);
  return std::move(*enc);
}

Hash32 chain_state_root(const Hash32& parent_state_root, const Hash32& delta_hash) {
  crypto::Blake3Hasher h;
  h.update(parent_state_root).update(delta_hash);
  return h.finalize();
}

std::string apply_result_tx_root(const std::vector<Hash32>& tx_hashes) {
  // The block-hash root except for an empty block, which has 64 "0" here.
  if (tx_hashes.empty()) return std::string(64, '0');
  return util::hex_encode(transactions_merkle_root(tx_hashes));
}

std::vector<StakingOp> build_staking_undo(const std::vector<StakingOp>& staking_ops) {
  std::vector<StakingOp> undo;
  undo.reserve(staking_ops.size());
  for (auto it = staking_ops.rbegin(); it != staking_ops.rend(); ++it) {
    undo.push_back(std::visit(
        [](const auto& op) -> StakingOp {
          using O = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<O, staking_op::Delegate>) {
            return staking_op::Undelegate{op.delegator, op.validator, op.amount};
          } else if constexpr (std::is_same_v<O, staking_op::Undelegate>) {
            return staking_op::Delegate{op.delegator, op.validator, op.amount};
          } else if constexpr (std::is_same_v<O, staking_op::RegisterValidator>) {
            return staking_op::UnregisterValidator{op.validator, op.stake};
          } else if constexpr (std::is_same_v<O, staking_op::UnregisterValidator>) {
            return staking_op::RegisterValidator{op.validator, op.stake, 1000};
          } else if constexpr (std::is_same_v<O, staking_op::ValidatorExit>) {
            return staking_op::RegisterValidator{op.validator, 0, 1000};
          } else {
            return staking_op::Delegate{op.delegator, op.validator, 0};
          }
        },
        *it));
  }
  return undo;
}

bool state_root_hard_reject_warns(const std::optional<std::string>& value) {
  if (!value) return false;
  static constexpr std::string_view kOn[] = {"1", "true", "TRUE", "yes", "YES"};
  return std::find(std::begin(kOn), std::end(kOn), *value) == std::end(kOn);
}

bool state_root_hard_reject_notice() {
  static const bool once = [] {
    if (state_root_hard_reject_warns(util::env_text("VELTA_STATE_ROOT_HARD_REJECT"))) {
      VLOG_WARN(kChainLogTarget,
                "[H-1] Ignoring VELTA_STATE_ROOT_HARD_REJECT=0; state-root verification can no longer be disabled");
    }
    return true;
  }();
  return once;
}

}  // namespace velta::blockchain
