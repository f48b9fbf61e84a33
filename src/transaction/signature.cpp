#include "transaction/signature.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/core.h>

#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "transaction/canonical.hpp"
#include "transaction/tx_v4.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"

namespace velta::transaction {
namespace {

constexpr std::string_view kSigLogTarget = "velta_blockchain::transaction";
// A failed signature names its whole message: at most one such line per window.
constexpr auto kSigFailLogWindow = std::chrono::seconds(10);

enum SigSlot : std::uint8_t { kSlotEmpty = 0, kSlotFailed = 1, kSlotVerified = 2 };

std::uint64_t sig_memo_load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Result<Bytes> decode_signature_text(const std::string& text) {
  if (auto b58 = util::base58_decode(text)) return std::move(*b58);
  auto hex = util::hex_decode(text);
  if (!hex) return Err(fmt::format("bad signature (neither b58 nor hex): {}", hex.error()));
  return std::move(*hex);
}

ByteView text_bytes(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace

// ---- SigMemo ----------------------------------------------------------------------------

struct SigMemo::Shard {
  mutable std::shared_mutex mutex;
  std::vector<Hash32> keys;
  std::vector<std::uint8_t> states;
  std::size_t count = 0;

  std::size_t mask() const { return keys.size() - 1; }

  // The slot holding `key`, or the empty slot where it would go.
  std::size_t probe(const Hash32& key) const {
    std::size_t i = static_cast<std::size_t>(sig_memo_load64(key.data())) & mask();
    while (states[i] != kSlotEmpty && keys[i] != key) i = (i + 1) & mask();
    return i;
  }

  void allocate(std::size_t slots) {
    keys.assign(slots, Hash32{});
    states.assign(slots, kSlotEmpty);
    count = 0;
  }

  void put(const Hash32& key, std::uint8_t state) {
    std::size_t i = probe(key);
    if (states[i] == kSlotEmpty) ++count;
    keys[i] = key;
    states[i] = state;
  }

  // Re-places every held entry into a table of `slots` slots.
  void rebuild(std::size_t slots) {
    std::vector<Hash32> old_keys;
    std::vector<std::uint8_t> old_states;
    old_keys.swap(keys);
    old_states.swap(states);
    allocate(slots);
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_states[i] != kSlotEmpty) put(old_keys[i], old_states[i]);
    }
  }
};

SigMemo::SigMemo(SigMemoOptions options) : options_(options) {
  options_.shards = std::bit_ceil(std::max<std::size_t>(options_.shards, 1));
  options_.initial_slots_per_shard = std::bit_ceil(std::max<std::size_t>(options_.initial_slots_per_shard, 4));
  shards_ = std::make_unique<Shard[]>(options_.shards);
  for (std::size_t i = 0; i < options_.shards; ++i) shards_[i].allocate(options_.initial_slots_per_shard);
}

SigMemo::~SigMemo() = default;

SigMemo::Shard& SigMemo::shard_for(const Hash32& key) const {
  // The probe start uses the first 8 key bytes; the shard takes the next ones.
  return shards_[static_cast<std::size_t>(sig_memo_load64(key.data() + 8)) & (options_.shards - 1)];
}

std::optional<bool> SigMemo::lookup(const Hash32& key) const {
  const Shard& s = shard_for(key);
  std::shared_lock lock(s.mutex);
  std::size_t i = s.probe(key);
  if (s.states[i] == kSlotEmpty) return std::nullopt;
  return s.states[i] == kSlotVerified;
}

void SigMemo::insert(const Hash32& key, bool verified) {
  Shard& s = shard_for(key);
  std::unique_lock lock(s.mutex);
  if ((s.count + 1) * 4 > s.keys.size() * 3) s.rebuild(s.keys.size() * 2);
  std::size_t before = s.count;
  s.put(key, verified ? kSlotVerified : kSlotFailed);
  if (s.count != before) size_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::size_t> SigMemo::trim_if_over() {
  std::size_t len = size();
  if (len <= options_.trim_above) return std::nullopt;
  std::size_t to_remove = len / 4;
  for (std::size_t i = 0; i < options_.shards && to_remove > 0; ++i) {
    Shard& s = shards_[i];
    std::unique_lock lock(s.mutex);
    std::size_t removed = 0;
    for (std::size_t j = 0; j < s.states.size() && removed < to_remove; ++j) {
      if (s.states[j] == kSlotEmpty) continue;
      s.states[j] = kSlotEmpty;
      ++removed;
    }
    if (removed == 0) continue;
    // Emptied slots break probe chains: place the survivors again.
    s.rebuild(s.keys.size());
    to_remove -= removed;
    size_.fetch_sub(removed, std::memory_order_relaxed);
  }
  return size();
}

std::size_t SigMemo::table_bytes() const {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < options_.shards; ++i) {
    std::shared_lock lock(shards_[i].mutex);
    bytes += shards_[i].keys.size() * (sizeof(Hash32) + 1);
  }
  return bytes;
}

SigMemo& SIG_MEMO() {
  static SigMemo memo;
  return memo;
}

Hash32 sig_memo_key(const Transaction& tx, ByteView message) {
  Hash32 digest = crypto::blake3(message);
  crypto::Blake3Hasher h;
  h.update(text_bytes(tx.public_key)).update(text_bytes(tx.signature)).update(digest);
  return h.finalize();
}

bool evm_full_enabled() { return util::flag_one_or_true("VELTA_EVM_FULL"); }

// ---- Verification -------------------------------------------------------------------------

Status verify_secp256k1(ByteView public_key, ByteView message, ByteView signature) {
  Hash32 digest = crypto::keccak256(message);
  auto verdict = crypto::secp256k1_verify(public_key, digest, signature);
  if (verdict) return {};
  auto why = crypto::secp256k1_error_text(verdict.error());
  switch (verdict.error()) {
    case crypto::Secp256k1Error::InvalidPublicKey:
      return Err(fmt::format("bad secp256k1 pubkey: {}", why));
    case crypto::Secp256k1Error::InvalidSignature:
      return Err(fmt::format("bad secp256k1 sig: {}", why));
    default:
      return Err(fmt::format("secp256k1 signature verification failed: {}", why));
  }
}

Status verify_signature(const Transaction& tx, ByteView message, SigMemo& memo) {
  VLOG_TRACE(kSigLogTarget, "DEBUG: verify_signature called with from={} pubkey={}", tx.from, tx.public_key);
  if (tx.from != tx.public_key) {
    return Err(fmt::format("authorization failed: from != public_key (from={}, pubkey={})", tx.from, tx.public_key));
  }
  VLOG_TRACE(kSigLogTarget, "DEBUG_CANONICAL: len={} blockhash={} from={} to={} amount={} fee={} type={}",
             message.size(), util::hex_encode(tx.recent_blockhash), tx.from, tx.to, u128_to_string(tx.amount), tx.fee,
             to_string(tx.transaction_type));
  VLOG_TRACE(kSigLogTarget, "DEBUG_CANONICAL_HEX: {}", util::hex_encode(message));

  const Hash32 key = sig_memo_key(tx, message);
  if (auto cached = memo.lookup(key)) {
    if (*cached) return {};
    return Err("invalid signature (cached)");
  }

  if (evm_full_enabled()) {
    auto raw_key = util::base58_decode(tx.public_key);
    if (raw_key && (raw_key->size() == 33 || raw_key->size() == 65)) {
      auto sig = decode_signature_text(tx.signature);
      if (!sig) return Err(std::move(sig).error());
      Status verdict = verify_secp256k1(*raw_key, message, *sig);
      memo.insert(key, verdict.has_value());
      return verdict;
    }
  }

  auto raw_key = util::base58_decode(tx.public_key);
  if (!raw_key) return Err(fmt::format("bad pubkey b58: {}", raw_key.error()));
  auto sig = decode_signature_text(tx.signature);
  if (!sig) return Err(std::move(sig).error());
  if (raw_key->size() != crypto::kEd25519PublicKeyLen) {
    return Err(fmt::format("invalid pubkey bytes: expected {} bytes, got {}", crypto::kEd25519PublicKeyLen,
                           raw_key->size()));
  }
  if (!crypto::ed25519_is_valid_point_memo(*raw_key)) return Err("invalid pubkey bytes: not a valid curve point");
  if (sig->size() != crypto::kEd25519SignatureLen) {
    return Err(fmt::format("invalid sig bytes: expected {} bytes, got {}", crypto::kEd25519SignatureLen, sig->size()));
  }
  if ((*sig)[63] >= 0x20) return Err("invalid sig bytes: high bits of S are set");

  const bool ok = crypto::ed25519_verify(*raw_key, message, *sig);
  if (!ok) {
    util::throttled_log("sig_verify_failed", kSigFailLogWindow, [&](std::string_view suffix) {
      VLOG_ERROR(kSigLogTarget, "DEBUG_SIG_FAIL: Pubkey: {}, MsgHex: {}, Sig: {}{}", tx.public_key,
                 util::hex_encode(message), tx.signature, suffix);
    });
  }
  if (auto trimmed = memo.trim_if_over()) {
    VLOG_INFO(kSigLogTarget, "🧹 SIG_MEMO eviction: pruned to {} entries", *trimmed);
  }
  memo.insert(key, ok);
  if (!ok) return Err("signature verification failed: signature does not match");
  return {};
}

Status verify_compact_form(const Transaction& tx, SigMemo& memo) {
  auto message = compact_signing_message(tx);
  if (!message) return Err("compact encoding not applicable");
  return verify_signature(tx, *message, memo);
}

Status verify_native_signature(const Transaction& tx, bool compact_first, SigMemo& memo) {
  if (compact_first) {
    if (verify_compact_form(tx, memo)) return {};
    return verify_signature(tx, canonical_signing_message(tx, uses_contract_form(tx.transaction_type)), memo);
  }
  Status canonical = verify_signature(tx, canonical_signing_message(tx, uses_contract_form(tx.transaction_type)), memo);
  if (canonical) return {};
  if (verify_compact_form(tx, memo)) return {};
  return canonical;
}

}  // namespace velta::transaction
