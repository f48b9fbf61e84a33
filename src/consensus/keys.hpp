#pragma once
// Key types and text forms shared by the consensus manager and its members.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace velta::consensus {

// Log target of the consensus manager, fork choice, finality tracker and slashing detector.
inline constexpr std::string_view kLogTarget = "velta_blockchain::consensus";

// A validator's 32-byte Ed25519 public key.
using ValidatorId = Hash32;

// Hash of a 32-byte key for hash maps: its first eight bytes (keys are hashes or curve points).
struct Hash32Hasher {
  std::size_t operator()(const Hash32& key) const noexcept {
    std::uint64_t h = 0;
    std::memcpy(&h, key.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

// The first `n` characters of a text; all of it when shorter.
inline std::string_view text_prefix(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

}  // namespace velta::consensus
