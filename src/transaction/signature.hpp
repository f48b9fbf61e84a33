#pragma once
// Signature checks of native (non-EVM) transactions over either signing form, with the
// process-wide memo of verification outcomes.
//
// A sender signs the canonical signing message (canonical.hpp) or, for a plain Transfer,
// the compact one (tx_v4.hpp). `public_key` is base58 text; `signature` is base58 text,
// else hexadecimal text. Ed25519 is verified strictly over the message itself; with
// VELTA_EVM_FULL on, a 33- or 65-byte key is a SEC1 secp256k1 key checked over the
// message's Keccak-256 digest.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::transaction {

struct SigMemoOptions {
  std::size_t shards = 64;
  // A verification that finds more entries than this removes a quarter of them.
  std::size_t trim_above = 10'000'000;
  // Slots each shard starts with; a shard doubles when three quarters are taken.
  std::size_t initial_slots_per_shard = 1024;
};

// Verification outcomes by 32-byte key (true: verified, false: failed). Each shard is an
// open-addressing table of 32-byte keys with one state byte per slot (33 bytes a slot, no
// per-entry allocation) behind its own read/write lock.
class SigMemo {
 public:
  explicit SigMemo(SigMemoOptions options = {});
  ~SigMemo();
  SigMemo(const SigMemo&) = delete;
  SigMemo& operator=(const SigMemo&) = delete;

  std::optional<bool> lookup(const Hash32& key) const;
  // Inserts or replaces.
  void insert(const Hash32& key, bool verified);
  std::size_t size() const noexcept { return size_.load(std::memory_order_relaxed); }
  // When more than trim_above entries are held, removes size/4 of them shard by shard, one
  // shard lock at a time, and answers the new size; nothing otherwise.
  std::optional<std::size_t> trim_if_over();
  // Bytes held by the tables.
  std::size_t table_bytes() const;

 private:
  struct Shard;
  Shard& shard_for(const Hash32& key) const;

  SigMemoOptions options_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::size_t> size_{0};
};

// The process-wide memo, created on first use.
SigMemo& SIG_MEMO();

// Memo key of a transaction and a signing message:
// BLAKE3(public_key text || signature text || BLAKE3(message)).
Hash32 sig_memo_key(const Transaction& tx, ByteView message);

// True when VELTA_EVM_FULL is exactly "1", or "true" in any letter case (read at each call).
bool evm_full_enabled();

// Checks the signature over exactly `message`, answering repeats from `memo`.
Status verify_signature(const Transaction& tx, ByteView message, SigMemo& memo);
inline Status verify_signature(const Transaction& tx, ByteView message) {
  return verify_signature(tx, message, SIG_MEMO());
}

// Builds the compact signing message and checks the signature over it; a transaction
// without one fails with "compact encoding not applicable".
Status verify_compact_form(const Transaction& tx, SigMemo& memo);
inline Status verify_compact_form(const Transaction& tx) { return verify_compact_form(tx, SIG_MEMO()); }

// Passes when the signature verifies over either signing form, the compact one tried first
// when `compact_first`. After two failures the canonical attempt's error is the answer.
Status verify_native_signature(const Transaction& tx, bool compact_first, SigMemo& memo);
inline Status verify_native_signature(const Transaction& tx, bool compact_first) {
  return verify_native_signature(tx, compact_first, SIG_MEMO());
}

// ECDSA over secp256k1: a SEC1 key, a 64-byte r || s signature, the Keccak-256 digest of
// `message`.
Status verify_secp256k1(ByteView public_key, ByteView message, ByteView signature);

}  // namespace velta::transaction
