#include "tx_fabric/batch_signature.hpp"

#include <fmt/format.h>

#include "crypto/ed25519.hpp"
#include "transaction/canonical.hpp"
#include "transaction/tx_v4.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

struct BatchSigEntry {
  std::size_t index = 0;
  Bytes message;
  Bytes public_key;
  Bytes signature;
  Hash32 memo_key{};
};

Result<Bytes> batch_sig_decode_signature(const std::string& text) {
  if (auto b58 = util::base58_decode(text)) return std::move(*b58);
  auto hex = util::hex_decode(text);
  if (!hex) return Err(fmt::format("bad signature (neither b58 nor hex): {}", hex.error()));
  return std::move(*hex);
}

Bytes batch_sig_message(const Transaction& tx, bool compact_first) {
  if (compact_first) {
    if (auto compact = transaction::compact_signing_message(tx)) return std::move(*compact);
  }
  return transaction::canonical_signing_message(tx, transaction::uses_contract_form(tx.transaction_type));
}

}  // namespace

std::vector<Status> verify_transaction_batch(std::span<const Transaction> txs, bool gate, std::uint64_t slot,
                                             transaction::SigMemo& memo) {
  std::vector<Status> results(txs.size());
  const bool compact_first = gate && compact_signing_active(slot);
  std::vector<BatchSigEntry> batch;
  batch.reserve(txs.size());
  for (std::size_t i = 0; i < txs.size(); ++i) {
    const Transaction& tx = txs[i];
    if (tx.transaction_type == TransactionType::EvmTransfer || tx.transaction_type == TransactionType::EvmContract) {
      results[i] = verify_evm_wrapper(tx);
      continue;
    }
    auto raw_key = util::base58_decode(tx.public_key);
    if (transaction::evm_full_enabled() && raw_key && (raw_key->size() == 33 || raw_key->size() == 65)) {
      results[i] = transaction::verify_native_signature(tx, compact_first, memo);
      continue;
    }
    if (tx.from != tx.public_key) {
      results[i] = Err(fmt::format("authorization failed: from != public_key (from={}, pubkey={})", tx.from,
                                   tx.public_key));
      continue;
    }
    BatchSigEntry entry;
    entry.index = i;
    entry.message = batch_sig_message(tx, compact_first);
    entry.memo_key = transaction::sig_memo_key(tx, entry.message);
    if (auto cached = memo.lookup(entry.memo_key)) {
      // A failure recorded for this message may be the other signing form's: the single
      // check decides, so a batch never refuses what the single check accepts.
      if (!*cached && !transaction::verify_native_signature(tx, compact_first, memo)) {
        results[i] = Err(std::string("invalid signature (cached)"));
      }
      continue;
    }
    if (!raw_key) {
      results[i] = Err(fmt::format("bad pubkey b58: {}", raw_key.error()));
      continue;
    }
    if (raw_key->size() != crypto::kEd25519PublicKeyLen) {
      results[i] = Err(fmt::format("invalid pubkey bytes: expected {} bytes, got {}", crypto::kEd25519PublicKeyLen,
                                   raw_key->size()));
      continue;
    }
    if (!crypto::ed25519_is_valid_point_memo(*raw_key)) {
      results[i] = Err(std::string("invalid pubkey bytes: not a valid curve point"));
      continue;
    }
    auto sig = batch_sig_decode_signature(tx.signature);
    if (!sig) {
      results[i] = Err(std::move(sig).error());
      continue;
    }
    if (sig->size() != crypto::kEd25519SignatureLen) {
      results[i] = Err(fmt::format("invalid sig bytes: expected {} bytes, got {}", crypto::kEd25519SignatureLen,
                                   sig->size()));
      continue;
    }
    if ((*sig)[63] >= 0x20) {
      results[i] = Err(std::string("invalid sig bytes: high bits of S are set"));
      continue;
    }
    entry.public_key = std::move(*raw_key);
    entry.signature = std::move(*sig);
    batch.push_back(std::move(entry));
  }
  if (batch.empty()) return results;

  std::vector<crypto::Ed25519BatchItem> items;
  items.reserve(batch.size());
  for (const auto& e : batch) items.push_back({e.public_key, e.message, e.signature});
  const crypto::Ed25519BatchResult verdicts = crypto::ed25519_verify_batch(items);
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const BatchSigEntry& e = batch[k];
    if (verdicts.valid[k]) {
      memo.insert(e.memo_key, true);
      continue;
    }
    // Checked singly over both forms; the single check records what it verifies.
    if (!transaction::verify_native_signature(txs[e.index], compact_first, memo)) {
      results[e.index] = Err(std::string("signature verification failed"));
    }
  }
  (void)memo.trim_if_over();
  return results;
}

}  // namespace velta::tx_fabric
