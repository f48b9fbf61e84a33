#include "tx_fabric/fabric_types.hpp"

#include <algorithm>
#include <limits>

#include "crypto/blake3.hpp"
#include "util/saturating.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::TransactionType;
using transaction::TxOrigin;

void access_sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

LanePlacement by_priority_fee(FabricLane lane, std::uint64_t priority_fee) {
  if (priority_fee >= 50'000) return {lane, 3, 100'000.0};
  if (priority_fee >= 10'000) return {lane, 2, 10'000.0};
  if (priority_fee >= 1'000) return {lane, 1, 1'000.0};
  return {lane, 0, 100.0};
}

}  // namespace

AccountAccess build_account_access(const transaction::Transaction& tx) {
  AccountAccess a;
  a.reads = tx.read_set;
  a.writes = tx.write_set;
  a.writes.push_back(tx.from);
  if (tx.transaction_type == TransactionType::Transfer || tx.transaction_type == TransactionType::EvmTransfer) {
    a.writes.push_back(tx.to);
  } else {
    a.reads.push_back(tx.to);
  }
  for (const auto& kv : tx.kv_access_list) {
    (kv.writable ? a.writes : a.reads).push_back(kv.key);
    a.touched.push_back(kv.key);
  }
  access_sort_unique(a.reads);
  access_sort_unique(a.writes);
  std::vector<std::string> touched;
  for (auto& k : a.touched) {
    if (std::find(touched.begin(), touched.end(), k) == touched.end()) touched.push_back(std::move(k));
  }
  a.touched = std::move(touched);
  crypto::Blake3Hasher h;
  for (const auto& w : a.writes) h.update(ByteView(reinterpret_cast<const std::uint8_t*>(w.data()), w.size()));
  a.write_digest = h.finalize();
  return a;
}

bool is_system_transaction(const transaction::Transaction& tx) {
  if (tx.origin == TxOrigin::Synthetic) return false;
  return tx.transaction_type == TransactionType::Vote || tx.transaction_type == TransactionType::RegisterValidator ||
         tx.transaction_type == TransactionType::ValidatorExit;
}

LanePlacement lane_placement(const transaction::Transaction& tx) {
  if (tx.origin == TxOrigin::Synthetic) return by_priority_fee(FabricLane::Bulk, tx.priority_fee);
  switch (tx.transaction_type) {
    case TransactionType::Vote:
    case TransactionType::RegisterValidator:
    case TransactionType::ValidatorExit:
      return {FabricLane::System, 4, 1'000'000.0};
    case TransactionType::StakeDelegate:
    case TransactionType::StakeUndelegate:
    case TransactionType::WithdrawStake:
      return {FabricLane::Validator, 3, 100'000.0};
    case TransactionType::Transfer:
    case TransactionType::EvmTransfer:
      return by_priority_fee(FabricLane::Payment, tx.priority_fee);
    default:
      return by_priority_fee(FabricLane::Contract, tx.priority_fee);
  }
}

double fabric_score(const transaction::Transaction& tx, double base_score) {
  double cu = std::max(static_cast<double>(tx.compute_units), 1.0);
  return base_score + (2.0 * static_cast<double>(tx.priority_fee) + static_cast<double>(tx.fee)) / cu;
}

std::uint64_t claim_expiry_slot(const transaction::Transaction& tx, std::uint64_t anchor) {
  std::uint64_t bound = tx.last_valid_slot != 0 ? tx.last_valid_slot : util::saturating_add(anchor, 256);
  return std::min(util::saturating_add(anchor, 300), bound);
}

}  // namespace velta::tx_fabric
