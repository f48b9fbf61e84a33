#pragma once
// Temporal anchor: binds a block to sequential hash work and the producer's clock.
#include <array>
#include <cstdint>
#include <vector>

#include "util/bytes.hpp"

namespace velta::blockchain {

// One validator's statement about an anchor; carried as it comes, never created here.
struct AnchorAttestation {
  std::array<std::uint8_t, 32> validator{};
  std::uint64_t local_timestamp_ms = 0;
  std::array<std::uint8_t, 64> signature{};

  bool operator==(const AnchorAttestation&) const = default;
};

// Fields in declaration order; `hash` covers fields 0 to 4 only.
struct TemporalAnchor {
  std::uint64_t slot = 0;
  Hash32 previous_hash{};
  Hash32 vdf_output{};
  std::uint64_t vdf_iterations = 0;
  std::uint64_t timestamp_ms = 0;
  std::vector<AnchorAttestation> attestations;
  Hash32 hash{};

  bool operator==(const TemporalAnchor&) const = default;
};

// SHA-256 of the 88-byte layout: slot (8 bytes little-endian), previous_hash, vdf_output,
// vdf_iterations and timestamp_ms (8 bytes little-endian each). Attestations are not hashed.
Hash32 temporal_anchor_hash(const TemporalAnchor& anchor);

// One step of the sequential work function: SHA-256 of the state followed by 8 zero bytes.
Hash32 vdf_step(const Hash32& state);
// `steps` applications of vdf_step starting from `seed`; 0 steps give the seed.
Hash32 vdf_compute(const Hash32& seed, std::uint64_t steps);

}  // namespace velta::blockchain
