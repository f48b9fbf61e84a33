#include "storage/transaction_lookups.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "blockchain/stored_block.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::storage {

using transaction::Transaction;

std::uint64_t tx_scan_block_limit() {
  auto text = util::env_text("VELTA_RPC_TX_SCAN_BLOCK_LIMIT");
  if (!text) return kTxScanBlockLimitDefault;
  auto value = util::parse_unsigned_u64(*text);
  if (!value) return kTxScanBlockLimitDefault;
  return std::clamp(*value, kTxScanBlockLimitMin, kTxScanBlockLimitMax);
}

bool transaction_matches(const Transaction& tx, std::string_view text) {
  return tx.signature == text || tx.tx_hash == text || transaction::canonical_tx_hash(tx) == text;
}

std::optional<Transaction> read_stored_transaction(const Store& db, std::string_view family, std::string_view key) {
  ColumnFamily cf = db.cf(family);
  if (!cf) return std::nullopt;
  auto value = db.get(cf, as_bytes(key));
  if (!value || !value->has_value()) return std::nullopt;
  auto tx = transaction::decode_transaction_record(**value);
  if (!tx) return std::nullopt;
  return std::move(*tx);
}

std::optional<Transaction> find_confirmed_transaction(const Store& db, std::string_view text,
                                                      std::uint64_t scan_limit) {
  if (auto direct = read_stored_transaction(db, CONFIRMED_TX_CF, text)) return direct;
  if (ColumnFamily index = db.cf(TRANSACTION_INDEX_CF)) {
    auto target = db.get(index, as_bytes(text));
    if (target && target->has_value()) {
      if (auto indexed = read_stored_transaction(db, CONFIRMED_TX_CF, as_text(**target))) return indexed;
    }
  }
  ColumnFamily blocks = db.cf(BLOCKS_CF);
  if (!blocks) return std::nullopt;
  Cursor it = db.cursor(blocks);
  std::uint64_t rows = 0;
  for (it.seek_to_last(); it.valid() && rows < scan_limit; it.prev(), ++rows) {
    auto block = blockchain::decode_stored_block(it.value());
    if (!block) continue;
    for (Transaction& tx : block->transactions) {
      if (transaction_matches(tx, text)) return std::move(tx);
    }
  }
  return std::nullopt;
}

std::optional<Transaction> find_pending_transaction(const Store& db, std::string_view text,
                                                    const PendingSnapshot& fabric_pending) {
  if (auto direct = read_stored_transaction(db, UNCONFIRMED_TX_CF, text)) return direct;
  if (fabric_pending) {
    for (Transaction& tx : fabric_pending()) {
      if (transaction_matches(tx, text)) return std::move(tx);
    }
  }
  ColumnFamily unconfirmed = db.cf(UNCONFIRMED_TX_CF);
  if (!unconfirmed) return std::nullopt;
  Cursor it = db.cursor(unconfirmed);
  std::size_t rows = 0;
  for (it.seek_to_first(); it.valid() && rows < kPendingTxScanRows; it.next(), ++rows) {
    auto tx = transaction::decode_transaction_record(it.value());
    if (tx && transaction_matches(*tx, text)) return std::move(*tx);
  }
  return std::nullopt;
}

namespace {

// The decimal after a transaction_index key's last '_', when the key is UTF-8 text.
std::optional<std::uint64_t> address_key_order(ByteView key) {
  if (!util::is_valid_utf8(key)) return std::nullopt;
  const std::string_view text = as_text(key);
  const std::size_t cut = text.rfind('_');
  if (cut == std::string_view::npos) return std::nullopt;
  return util::parse_unsigned_u64(text.substr(cut + 1));
}

}  // namespace

nlohmann::json list_signatures_for_address(const Store& db, std::string_view address,
                                           std::optional<std::string_view> before,
                                           std::optional<std::string_view> until, std::size_t limit) {
  nlohmann::json out = nlohmann::json::array();
  if (address.empty()) return out;
  ColumnFamily index = db.cf(TRANSACTION_INDEX_CF);
  ColumnFamily confirmed = db.cf(CONFIRMED_TX_CF);
  if (!index || !confirmed) return out;

  std::vector<std::pair<std::uint64_t, Transaction>> kept;
  std::unordered_set<std::string> seen_values;
  const std::string prefixes[] = {"addr_" + std::string(address) + "_", std::string(address) + "_"};
  for (const std::string& prefix : prefixes) {
    Cursor it = db.cursor(index);
    std::size_t rows = 0;
    for (it.seek(prefix); it.valid() && it.key_text().starts_with(prefix); it.next()) {
      if (rows++ == kAddressIndexRowsPerPrefix) {
        VLOG_DEBUG(kStorageLogTarget, "signatures for {}: stopped after {} index rows under {}", address,
                   kAddressIndexRowsPerPrefix, prefix);
        break;
      }
      std::string value(as_text(it.value()));
      if (!seen_values.insert(value).second) continue;
      auto tx = read_stored_transaction(db, CONFIRMED_TX_CF, value);
      if (!tx) continue;
      const std::uint64_t order = address_key_order(it.key()).value_or(tx->timestamp);
      kept.emplace_back(order, std::move(*tx));
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  auto entry = kept.begin();
  if (before) {
    entry = std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return e.second.signature == *before; });
    if (entry == kept.end()) return out;
    ++entry;
  }
  for (; entry != kept.end() && out.size() < limit; ++entry) {
    const Transaction& tx = entry->second;
    if (until && tx.signature == *until) break;
    out.push_back({{"blockTime", nullptr},
                   {"confirmationStatus", "finalized"},
                   {"err", nullptr},
                   {"memo", nullptr},
                   {"signature", tx.signature},
                   {"slot", tx.last_valid_slot > 100 ? tx.last_valid_slot - 100 : 0}});
  }
  return out;
}

}  // namespace velta::storage
