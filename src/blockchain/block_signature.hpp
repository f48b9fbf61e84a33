#pragma once
// The producer's block signature: the two signed message forms and the check. Blocks of slots
// below VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT are signed over the legacy text, later
// ones over the version-3 byte envelope; block production signs with the same functions.
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

// The 24-byte domain tag that opens the version-3 envelope.
inline constexpr std::string_view kBlockSignatureEnvelopeTag = "VELTA_BLOCK_SIGNATURE_V3";
// The word that opens the legacy text.
inline constexpr std::string_view kLegacyBlockSignatureWord = "BLOCK";
static_assert(kBlockSignatureEnvelopeTag.size() == 24 && kLegacyBlockSignatureWord.size() == 5);

// The signing-era boundary: the lowest index of a block known to carry a valid signature.
// Every accepted signature lowers it.
inline std::atomic<std::uint64_t> FIRST_SIGNED_BLOCK_INDEX{std::numeric_limits<std::uint64_t>::max()};
// Lowers FIRST_SIGNED_BLOCK_INDEX to `index` (atomic minimum: it never rises).
void lower_first_signed_block_index(std::uint64_t index);

// "BLOCK-{hash}-{parent_hash}-{slot}-{tx_root}-{state_root|none}-{leader_pubkey}-{tx count}".
std::string legacy_block_signing_message(const Block& block);

// Tag, then hash, previous_hash, parent_hash, slot, timestamp, tx_root, state_root (0, or 1
// and the text), leader_pubkey, validator, tx count, difficulty, poh, tick_count (u32) and
// is_snapshot_stub (one byte); integers little-endian, texts as u64 length and bytes.
Bytes block_signing_envelope(const Block& block);

// The message block production signs for `block`: the legacy text below the activation slot,
// else the envelope.
Bytes block_signing_message(const Block& block);

// Whether `signature` (base58 of 64 Ed25519 bytes) signs the block's message under `pubkey`
// (base58 of 32 bytes). An empty signature passes only for index 0. Rejections are logged
// here, except a blank signature and a plain verification failure.
bool verify_block_signature(const Block& block, std::string_view pubkey);

}  // namespace velta::blockchain
