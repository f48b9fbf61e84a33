#include "blockchain/slot_vrf.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/base58.hpp"
#include "util/env.hpp"

namespace velta::blockchain {

std::array<std::uint8_t, 27> slot_vrf_message(std::uint64_t slot) {
  std::array<std::uint8_t, 27> out{};
  std::copy(kSlotVrfDomain.begin(), kSlotVrfDomain.end(), out.begin());
  for (std::size_t i = 0; i < 8; ++i) out[kSlotVrfDomain.size() + i] = static_cast<std::uint8_t>(slot >> (8 * i));
  return out;
}

crypto::Ed25519Signature make_slot_vrf_proof(const crypto::Ed25519KeyPair& key_pair, std::uint64_t slot) {
  return crypto::ed25519_sign(key_pair, slot_vrf_message(slot));
}

std::optional<std::uint64_t> required_slot_vrf_from() {
  auto text = util::env_text("VELTA_REQUIRE_SLOT_VRF_FROM_SLOT");
  if (!text) return std::nullopt;
  return util::parse_unsigned_u64(util::trim_ascii(*text));
}

Status verify_slot_vrf_proof(const Block& block) {
  if (block.index == 0 || block.is_snapshot_stub) return {};
  if (!block.vrf_proof) {
    const auto required = required_slot_vrf_from();
    if (required && block.slot >= *required) {
      return Err(fmt::format("missing required slot VRF proof for block #{} slot {}", block.index, block.slot));
    }
    return {};
  }
  auto key = util::base58_decode(block.leader_pubkey);
  if (!key) return Err(fmt::format("invalid leader pubkey encoding for slot VRF proof at slot {}", block.slot));
  if (key->size() != crypto::kEd25519PublicKeyLen || !crypto::ed25519_is_valid_point(*key)) {
    return Err(fmt::format("invalid leader pubkey bytes for slot VRF proof at slot {}", block.slot));
  }
  const Bytes& proof = *block.vrf_proof;
  if (proof.size() != crypto::kEd25519SignatureLen || proof[63] >= 0x20 ||
      !crypto::ed25519_verify(*key, slot_vrf_message(block.slot), proof)) {
    return Err(fmt::format("invalid slot VRF proof for block #{} slot {}", block.index, block.slot));
  }
  return {};
}

}  // namespace velta::blockchain
