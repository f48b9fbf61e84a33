#include "transaction/tx_v4.hpp"

#include <cstring>

#include <fmt/core.h>

#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::transaction {
namespace {

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u128(Bytes& out, u128 v) {
  put_u64(out, static_cast<std::uint64_t>(v));
  put_u64(out, static_cast<std::uint64_t>(v >> 64));
}

// Account keys are at most 255 bytes; a text longer than this is refused by its decoded
// length, without the quadratic base58 work.
constexpr std::size_t kAccountTextMax = 1024;
constexpr std::size_t kSignatureTextMax = 1024;

Status append_compact_account(Bytes& out, const std::string& account) {
  if (account.size() > kAccountTextMax) {
    // Base58 digits this many decode to far more than 255 bytes: count them, do not decode.
    auto size = util::base58_decoded_size(account);
    if (!size) return Err(fmt::format("compact: bad account b58 '{}': {}", account, size.error()));
    return Err(fmt::format("compact: account key too long ({} bytes)", *size));
  }
  auto raw = util::base58_decode(account, kAccountTextMax);
  if (!raw) return Err(fmt::format("compact: bad account b58 '{}': {}", account, raw.error()));
  if (raw->size() >= 256) return Err(fmt::format("compact: account key too long ({} bytes)", raw->size()));
  out.push_back(static_cast<std::uint8_t>(raw->size()));
  out.insert(out.end(), raw->begin(), raw->end());
  return {};
}

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Result<Bytes> compact_signing_message(const Transaction& tx) {
  if (tx.transaction_type != TransactionType::Transfer) {
    return Err(fmt::format("compact: transaction_type {} not supported by the compact format",
                           to_string(tx.transaction_type)));
  }
  if (!tx.read_set.empty() || !tx.write_set.empty() || !tx.kv_access_list.empty()) {
    return Err("compact: explicit access lists not yet supported by the compact format");
  }
  Bytes out;
  out.reserve(128);
  out.insert(out.end(), kCompactTxPrefix.begin(), kCompactTxPrefix.end());
  out.insert(out.end(), tx.recent_blockhash.begin(), tx.recent_blockhash.end());
  if (auto st = append_compact_account(out, tx.from); !st) return Err(std::move(st).error());
  if (auto st = append_compact_account(out, tx.to); !st) return Err(std::move(st).error());
  put_u128(out, tx.amount);
  put_u64(out, tx.fee);
  put_u64(out, tx.compute_units);
  put_u64(out, tx.priority_fee);
  put_u64(out, tx.last_valid_slot);
  put_u64(out, tx.timestamp);
  out.push_back(0);
  return out;
}

Result<Bytes> encode_compact_transaction(const Transaction& tx) {
  auto body = compact_signing_message(tx);
  if (!body) return body;
  Bytes sig;
  if (auto b58 = util::base58_decode(tx.signature, kSignatureTextMax)) {
    sig = std::move(*b58);
  } else if (auto hex = util::hex_decode(tx.signature)) {
    sig = std::move(*hex);
  } else {
    return Err(fmt::format("compact: bad signature (neither b58 nor hex): {}", hex.error()));
  }
  if (sig.size() != 64) return Err(fmt::format("compact: signature must be 64 bytes, got {}", sig.size()));
  body->insert(body->end(), sig.begin(), sig.end());
  return body;
}

namespace {

Result<Transaction> decode_compact_transaction_unchecked(ByteView body) {
  // Every position below is compared with n in 64-bit arithmetic before it is used.
  const std::uint64_t n = body.size();
  const std::uint8_t* p = body.data();
  if (n < kCompactTxPrefix.size() || std::memcmp(p, kCompactTxPrefix.data(), kCompactTxPrefix.size()) != 0) {
    return Err("compact: missing TX::v4 prefix");
  }
  if (n < 39) return Err("compact: truncated blockhash");
  Transaction tx;
  std::memcpy(tx.recent_blockhash.data(), p + 7, 32);
  std::uint64_t pos = 39;
  std::string* accounts[2] = {&tx.from, &tx.to};
  for (std::string* account : accounts) {
    if (pos >= n) return Err("compact: truncated account length");
    const std::uint64_t len = p[pos];
    pos += 1;
    if (n - pos < len) return Err("compact: truncated account bytes");
    *account = util::base58_encode(ByteView(p + pos, static_cast<std::size_t>(len)));
    pos += len;
  }
  const std::uint64_t h = pos;
  if (n < h + 16) return Err("compact: truncated amount");
  if (n < h + 24) return Err("compact: truncated fee");
  if (n < h + 32) return Err("compact: truncated compute_units");
  if (n < h + 40) return Err("compact: truncated priority_fee");
  if (n < h + 48) return Err("compact: truncated last_valid_slot");
  if (n < h + 56) return Err("compact: truncated timestamp");
  if (n == h + 56) return Err("compact: truncated type tag");
  const std::uint8_t tag = p[h + 56];
  if (tag >= kTransactionTypeCount) return Err(fmt::format("compact: unknown transaction_type tag {}", tag));
  if (n < h + 121) return Err("compact: truncated signature");
  tx.amount = static_cast<u128>(le64(p + h)) | (static_cast<u128>(le64(p + h + 8)) << 64);
  tx.fee = le64(p + h + 16);
  tx.compute_units = le64(p + h + 24);
  tx.priority_fee = le64(p + h + 32);
  tx.last_valid_slot = le64(p + h + 40);
  tx.timestamp = le64(p + h + 48);
  tx.transaction_type = static_cast<TransactionType>(tag);
  tx.signature = util::base58_encode(ByteView(p + h + 57, 64));
  tx.public_key = tx.from;
  tx.origin = TxOrigin::Network;
  tx.tx_hash = canonical_tx_hash(tx);
  return tx;
}

}  // namespace

Result<Transaction> decode_compact_transaction(ByteView body) {
  try {
    return decode_compact_transaction_unchecked(body);
  } catch (const std::exception&) {
    return Err("compact: memory allocation failed");
  }
}

bool compact_transaction_eligible(const Transaction& tx) {
  return tx.transaction_type == TransactionType::Transfer && tx.from == tx.public_key && tx.read_set.empty() &&
         tx.write_set.empty() && tx.kv_access_list.empty() && !tx.processor && !tx.wasm && !tx.vote_data &&
         !tx.token_op && !tx.idempotency_key;
}

}  // namespace velta::transaction
