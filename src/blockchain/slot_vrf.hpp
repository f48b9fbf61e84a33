#pragma once
// The per-slot leader proof a block carries in `vrf_proof`: an Ed25519 signature by
// `leader_pubkey` over "VELTA_LEADER_VRF_V1" and the slot (8 bytes little-endian).
// Required from VELTA_REQUIRE_SLOT_VRF_FROM_SLOT on; before that a present proof is checked.
#include <array>
#include <cstdint>
#include <optional>

#include "blockchain/block.hpp"
#include "crypto/ed25519.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::string_view kSlotVrfDomain = "VELTA_LEADER_VRF_V1";

// The 27-byte proof message of `slot`.
std::array<std::uint8_t, 27> slot_vrf_message(std::uint64_t slot);

// The 64-byte proof block production stores in `vrf_proof`.
crypto::Ed25519Signature make_slot_vrf_proof(const crypto::Ed25519KeyPair& key_pair, std::uint64_t slot);

// VELTA_REQUIRE_SLOT_VRF_FROM_SLOT, trimmed, "+"-prefixed digits allowed; none when unset or
// invalid. Read at every call.
std::optional<std::uint64_t> required_slot_vrf_from();

// Accepts genesis and snapshot stubs, and a missing proof before the required slot; otherwise
// the leader key must be a valid point and the proof a canonical signature of the slot.
Status verify_slot_vrf_proof(const Block& block);

}  // namespace velta::blockchain
