#include "blockchain/block_signature.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "blockchain/log_target.hpp"
#include "codec/compact.hpp"
#include "crypto/ed25519.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::blockchain {
namespace {

// The version-3 envelope as a compact record: its encoding is the envelope's layout.
struct BlockSignatureEnvelope {
  std::array<std::uint8_t, 24> tag{};
  std::string hash, previous_hash, parent_hash;
  std::uint64_t slot = 0, timestamp = 0;
  std::string tx_root;
  std::optional<std::string> state_root;
  std::string leader_pubkey, validator;
  std::uint64_t transaction_count = 0, difficulty = 0;
  std::string poh;
  std::uint32_t tick_count = 0;
  bool is_snapshot_stub = false;
};
template <class V, codec::RecordOf<BlockSignatureEnvelope> T>
void compact_fields(V& v, T& e) {
  v(e.tag, e.hash, e.previous_hash, e.parent_hash, e.slot, e.timestamp, e.tx_root, e.state_root, e.leader_pubkey,
    e.validator, e.transaction_count, e.difficulty, e.poh, e.tick_count, e.is_snapshot_stub);
}

Bytes block_sig_text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

void lower_first_signed_block_index(std::uint64_t index) {
  std::uint64_t current = FIRST_SIGNED_BLOCK_INDEX.load();
  while (index < current && !FIRST_SIGNED_BLOCK_INDEX.compare_exchange_weak(current, index)) {
  }
}

std::string legacy_block_signing_message(const Block& block) {
  return fmt::format("{}-{}-{}-{}-{}-{}-{}-{}", kLegacyBlockSignatureWord, block.hash, block.parent_hash, block.slot,
                     block.tx_root, block.state_root ? std::string_view(*block.state_root) : std::string_view("none"),
                     block.leader_pubkey, block.transactions.size());
}

Bytes block_signing_envelope(const Block& block) {
  BlockSignatureEnvelope e;
  std::copy(kBlockSignatureEnvelopeTag.begin(), kBlockSignatureEnvelopeTag.end(), e.tag.begin());
  e.hash = block.hash;
  e.previous_hash = block.previous_hash;
  e.parent_hash = block.parent_hash;
  e.slot = block.slot;
  e.timestamp = block.timestamp;
  e.tx_root = block.tx_root;
  e.state_root = block.state_root;
  e.leader_pubkey = block.leader_pubkey;
  e.validator = block.validator;
  e.transaction_count = block.transactions.size();
  e.difficulty = block.difficulty;
  e.poh = block.poh;
  e.tick_count = block.tick_count;
  e.is_snapshot_stub = block.is_snapshot_stub;
  // Texts, integers, an optional and a bool cannot fail to encode.
  return *codec::compact_encode(e);
}

Bytes block_signing_message(const Block& block) {
  if (block.slot < vornic::strict_signature_envelopes_from_slot()) {
    return block_sig_text_bytes(legacy_block_signing_message(block));
  }
  return block_signing_envelope(block);
}

bool verify_block_signature(const Block& block, std::string_view pubkey) {
  const std::uint64_t activation = vornic::strict_signature_envelopes_from_slot();
  if (util::trim_white_space(block.signature).empty()) return block.index == 0;
  if (block.signature.size() < 10) {
    VLOG_WARN(kChainLogTarget, "Block {} (slot {}) has malformed short signature data", block.index, block.slot);
    return false;
  }
  const bool envelope = block.slot >= activation;
  const Bytes message =
      envelope ? block_signing_envelope(block) : block_sig_text_bytes(legacy_block_signing_message(block));
  auto key = util::base58_decode(pubkey);
  if (!key) {
    VLOG_ERROR(kChainLogTarget, "Invalid public key format.");
    return false;
  }
  auto signature = util::base58_decode(block.signature);
  if (!signature) {
    VLOG_WARN(kChainLogTarget, "Block {} signature is not valid Base58. Rejecting block.", block.index);
    return false;
  }
  if (signature->size() != crypto::kEd25519SignatureLen) {
    VLOG_WARN(kChainLogTarget, "Block {} signature has wrong length ({} bytes, expected 64). Rejecting block.",
              block.index, signature->size());
    return false;
  }
  if (key->size() != crypto::kEd25519PublicKeyLen || !crypto::ed25519_is_valid_point(*key)) {
    VLOG_ERROR(kChainLogTarget, "Invalid Ed25519 public key.");
    return false;
  }
  if ((*signature)[63] >= 0x20) {
    VLOG_WARN(kChainLogTarget,
              "Block {} has 64-byte signature bytes but they do not decode to a valid Ed25519 signature. Rejecting "
              "block.",
              block.index);
    return false;
  }
  if (crypto::ed25519_verify(*key, message, *signature)) {
    lower_first_signed_block_index(block.index);
    return true;
  }
  if (envelope &&
      crypto::ed25519_verify(*key, block_sig_text_bytes(legacy_block_signing_message(block)), *signature)) {
    VLOG_THROTTLED_SUFFIX(util::log::Level::warn, kChainLogTarget, "legacy_block_signature_after_activation",
                          std::chrono::seconds(5),
                          "[throttled] Block {} slot {} carries a valid legacy signature but strict block-v3 "
                          "envelopes activate at slot {}. For an existing chain, set "
                          "VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT to the coordinated first new slot on every "
                          "validator.{}",
                          block.index, block.slot, activation);
  }
  return false;
}

}  // namespace velta::blockchain
