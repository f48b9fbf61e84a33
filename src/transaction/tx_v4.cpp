#include "transaction/tx_v4.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::transaction {
namespace {

// ---- BLAKE3 (default 32-byte hash) for the recomputed tx_hash ---------------------------
// Kept private to this file: only the hash of a canonical signing message is needed here.

constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::size_t kChunkLen = 1024, kBlockLen = 64;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(Words16& s, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

Words16 compress(const Words8& cv, Words16 m, std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags) {
  Words16 s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    Words16 next{};
    for (std::size_t i = 0; i < 16; ++i) next[i] = m[kPermutation[i]];
    m = next;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 load_block(const std::uint8_t* p, std::size_t len) {
  std::array<std::uint8_t, kBlockLen> buf{};
  if (len != 0) std::memcpy(buf.data(), p, len);
  Words16 m{};
  for (std::size_t i = 0; i < 16; ++i) {
    m[i] = static_cast<std::uint32_t>(buf[4 * i]) | static_cast<std::uint32_t>(buf[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(buf[4 * i + 2]) << 16 | static_cast<std::uint32_t>(buf[4 * i + 3]) << 24;
  }
  return m;
}

// The last compression of a node, kept open until it is known whether it is the root.
struct Output {
  Words8 cv;
  Words16 block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const {
    Words16 s = compress(cv, block, counter, block_len, flags);
    Words8 out{};
    std::copy(s.begin(), s.begin() + 8, out.begin());
    return out;
  }
  std::array<std::uint8_t, 32> root_hash() const {
    Words16 s = compress(cv, block, 0, block_len, flags | kRoot);
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(s[i] >> (8 * j));
    }
    return out;
  }
};

Output chunk_output(const std::uint8_t* p, std::size_t len, std::uint64_t counter) {
  Words8 cv = kIv;
  std::size_t off = 0;
  std::uint32_t flags = kChunkStart;
  while (len - off > kBlockLen) {
    cv = Output{cv, load_block(p + off, kBlockLen), counter, kBlockLen, flags}.chaining_value();
    off += kBlockLen;
    flags = 0;
  }
  const std::size_t last = len - off;
  return Output{cv, load_block(p + off, last), counter, static_cast<std::uint32_t>(last), flags | kChunkEnd};
}

Output parent_output(const Words8& left, const Words8& right) {
  Words16 m{};
  std::copy(left.begin(), left.end(), m.begin());
  std::copy(right.begin(), right.end(), m.begin() + 8);
  return Output{kIv, m, 0, kBlockLen, kParent};
}

}  // namespace

namespace detail {
std::array<std::uint8_t, 32> blake3(ByteView data) {
  const std::size_t chunks = data.empty() ? 1 : (data.size() + kChunkLen - 1) / kChunkLen;
  std::vector<Words8> stack;
  for (std::size_t i = 0; i + 1 < chunks; ++i) {
    Words8 cv = chunk_output(data.data() + i * kChunkLen, kChunkLen, i).chaining_value();
    std::uint64_t total = i + 1;
    while ((total & 1) == 0) {
      cv = parent_output(stack.back(), cv).chaining_value();
      stack.pop_back();
      total >>= 1;
    }
    stack.push_back(cv);
  }
  const std::size_t last_off = (chunks - 1) * kChunkLen;
  Output out = chunk_output(data.data() + last_off, data.size() - last_off, chunks - 1);
  while (!stack.empty()) {
    out = parent_output(stack.back(), out.chaining_value());
    stack.pop_back();
  }
  return out.root_hash();
}
}  // namespace detail

namespace {

// ---- Canonical signing message ("TX::v2|" / "TX::v3|"), for the recomputed tx_hash ------

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u128(Bytes& out, u128 v) {
  put_u64(out, static_cast<std::uint64_t>(v));
  put_u64(out, static_cast<std::uint64_t>(v >> 64));
}
template <class Range>
void put_text(Bytes& out, const Range& r) {
  put_u32(out, static_cast<std::uint32_t>(r.size()));
  out.insert(out.end(), r.begin(), r.end());
}
template <class Range>
void put_optional(Bytes& out, const std::optional<Range>& r) {
  if (!r) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  put_text(out, *r);
}

bool is_contract_type(TransactionType t) {
  return t == TransactionType::ContractDeploy || t == TransactionType::ContractCall;
}

}  // namespace

namespace detail {
Bytes canonical_signing_message(const Transaction& tx) {
  const bool contract = is_contract_type(tx.transaction_type);
  Bytes out;
  out.reserve(256);
  const std::string_view tag = contract ? "TX::v3|" : "TX::v2|";
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), tx.recent_blockhash.begin(), tx.recent_blockhash.end());
  out.push_back('|');
  put_text(out, tx.from);
  put_text(out, tx.to);
  put_u128(out, tx.amount);
  put_u64(out, tx.fee);
  put_u64(out, tx.compute_units);
  put_u32(out, static_cast<std::uint32_t>(tx.read_set.size()));
  for (const auto& s : tx.read_set) put_text(out, s);
  put_u32(out, static_cast<std::uint32_t>(tx.write_set.size()));
  for (const auto& s : tx.write_set) put_text(out, s);
  put_u32(out, static_cast<std::uint32_t>(tx.kv_access_list.size()));
  for (const auto& kv : tx.kv_access_list) {
    put_text(out, kv.contract);
    put_text(out, kv.key);
    out.push_back(kv.writable ? 1 : 0);
  }
  put_u64(out, tx.priority_fee);
  put_u64(out, tx.last_valid_slot);
  put_u64(out, tx.timestamp);
  out.push_back(static_cast<std::uint8_t>(tx.transaction_type));
  if (contract) {
    put_optional(out, tx.token_op);
    put_optional(out, tx.processor);
  } else if (tx.token_op) {
    put_optional(out, tx.token_op);
  }
  put_optional(out, tx.wasm);
  put_optional(out, tx.vote_data);
  if (tx.idempotency_key) {
    out.push_back(1);
    out.insert(out.end(), tx.idempotency_key->begin(), tx.idempotency_key->end());
  } else {
    out.push_back(0);
  }
  return out;
}
}  // namespace detail

namespace {

// ---- Compact form ------------------------------------------------------------------------

// Account texts decode to at most 255 bytes; longer texts are refused before the
// quadratic base58 work.
constexpr std::size_t kAccountTextMax = 1024;
constexpr std::size_t kSignatureTextMax = 1024;

Status append_compact_account(Bytes& out, const std::string& account) {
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

Result<Transaction> decode_compact_transaction(ByteView body) {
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
  tx.tx_hash = util::hex_encode(detail::blake3(detail::canonical_signing_message(tx)));
  return tx;
}

bool compact_transaction_eligible(const Transaction& tx) {
  return tx.transaction_type == TransactionType::Transfer && tx.from == tx.public_key && tx.read_set.empty() &&
         tx.write_set.empty() && tx.kv_access_list.empty() && !tx.processor && !tx.wasm && !tx.vote_data &&
         !tx.token_op && !tx.idempotency_key;
}

}  // namespace velta::transaction
