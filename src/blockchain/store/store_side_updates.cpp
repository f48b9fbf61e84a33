#include "blockchain/store/store_side_updates.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <variant>

#include "transaction/canonical.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace velta::blockchain {

void sync_qmx_cache_from_kv_writes(contract::TokenProgramState& state, const std::vector<KvUpdate>& writes) {
  constexpr std::string_view kMintPrefix = "qmx_mint:";
  constexpr std::string_view kAccountPrefix = "qmx_acct:";
  for (const auto& write : writes) {
    if (write.key.size() < 9 || !util::is_valid_utf8(ByteView(write.key))) continue;
    const std::string key(write.key.begin(), write.key.end());
    if (key.starts_with(kMintPrefix)) {
      std::string id = key.substr(kMintPrefix.size());
      if (write.value.empty()) {
        state.mints.erase(id);
      } else if (auto mint = contract::decode_token_mint(write.value)) {
        state.mints.insert_or_assign(std::move(id), std::move(*mint));
      }
    } else if (key.starts_with(kAccountPrefix)) {
      std::string id = key.substr(kAccountPrefix.size());
      if (write.value.empty()) {
        state.accounts.erase(id);
      } else if (auto account = contract::decode_token_account(write.value)) {
        state.accounts.insert_or_assign(std::move(id), std::move(*account));
      }
    }
  }
}

std::vector<std::string> touched_evm_addresses(const std::vector<EvmStateChange>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes) {
    const EvmAddress& address = std::visit([](const auto& c) -> const EvmAddress& { return c.address; }, change);
    std::string text = "0x" + util::hex_encode(address);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::size_t purge_committed_from_fabric(tx_fabric::TxFabric& fabric, const std::vector<std::string>& tx_hashes) {
  if (tx_hashes.empty()) return 0;
  const std::unordered_set<std::string> hashes(tx_hashes.begin(), tx_hashes.end());
  std::vector<tx_fabric::FabricEntry> removed;
  for (tx_fabric::LaneSet* set : fabric.all_lane_sets()) {
    for (std::size_t i = 0; i < tx_fabric::kLaneCount; ++i) {
      for (auto& entry : set->lane(static_cast<tx_fabric::FabricLane>(i)).lane_remove_hashes(hashes)) {
        removed.push_back(std::move(entry));
      }
    }
  }
  for (const auto& entry : removed) {
    fabric.in_flight.erase(entry.tx.tx_hash);
    fabric.contention.contention_release(entry.access);
  }
  for (const auto& hash : hashes) {
    fabric.dedup.dedup_mark(hash);
    fabric.receipts.mark_confirmed(hash);
  }
  return removed.size();
}

std::vector<std::string> block_tx_keys(const Block& block) {
  std::vector<std::string> keys;
  keys.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) keys.push_back(transaction::canonical_tx_hash(tx));
  return keys;
}

storage::IndexedBlock indexed_block_entry(const Block& block, std::uint64_t height) {
  storage::IndexedBlock entry;
  entry.height = height;
  entry.slot = block.slot;
  entry.hash = block.hash;
  entry.parent_hash = block.parent_hash;
  entry.tx_count = static_cast<std::uint32_t>(block.transactions.size());
  entry.leader_pubkey = block.leader_pubkey;
  entry.timestamp = block.timestamp;
  for (const auto& tx : block.transactions) entry.total_fees += tx.fee;
  return entry;
}

std::vector<storage::IndexedTransaction> indexed_block_transactions(const Block& block, std::uint64_t height) {
  std::vector<storage::IndexedTransaction> out;
  out.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) {
    storage::IndexedTransaction entry;
    entry.tx_hash = transaction::canonical_tx_hash(tx);
    entry.block_height = height;
    entry.slot = block.slot;
    entry.from = tx.from;
    entry.to = tx.to;
    entry.amount = tx.amount;
    entry.fee = tx.fee;
    entry.tx_type = std::string(transaction::to_string(tx.transaction_type));
    entry.timestamp = tx.timestamp;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace velta::blockchain
