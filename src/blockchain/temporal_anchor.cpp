#include "blockchain/temporal_anchor.hpp"

#include <cstring>

#include "crypto/hash.hpp"

namespace velta::blockchain {
namespace {

void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Hash32 temporal_anchor_hash(const TemporalAnchor& anchor) {
  std::array<std::uint8_t, 88> msg{};
  put_le64(msg.data(), anchor.slot);
  std::memcpy(msg.data() + 8, anchor.previous_hash.data(), 32);
  std::memcpy(msg.data() + 40, anchor.vdf_output.data(), 32);
  put_le64(msg.data() + 72, anchor.vdf_iterations);
  put_le64(msg.data() + 80, anchor.timestamp_ms);
  return crypto::sha256(msg);
}

Hash32 vdf_step(const Hash32& state) {
  std::array<std::uint8_t, 40> buf{};
  std::memcpy(buf.data(), state.data(), 32);
  return crypto::sha256(buf);
}

Hash32 vdf_compute(const Hash32& seed, std::uint64_t steps) {
  std::array<std::uint8_t, 40> buf{};
  std::memcpy(buf.data(), seed.data(), 32);
  Hash32 state = seed;
  for (std::uint64_t i = 0; i < steps; ++i) {
    state = crypto::sha256(buf);
    std::memcpy(buf.data(), state.data(), 32);
  }
  return state;
}

}  // namespace velta::blockchain
