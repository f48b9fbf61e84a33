#pragma once
// Precompiled contracts 0x01 to 0x09.
#include <cstdint>

#include "evm/evm.hpp"

namespace velta::evm {

bool is_precompile(const Address& a) noexcept;

struct PrecompileResult {
  bool success = false;  // false: every gas unit given is consumed
  std::uint64_t gas_used = 0;
  Bytes output;
};

PrecompileResult run_precompile(const Address& a, ByteView input, std::uint64_t gas);

// The BLAKE2b compression function F with `rounds` rounds (the 0x09 contract).
void blake2b_compress(std::uint32_t rounds, std::uint64_t h[8], const std::uint64_t m[16], const std::uint64_t t[2],
                      bool final_block) noexcept;

// alt_bn128 operations over 64/128-byte big-endian encodings; none on invalid input.
std::optional<Bytes> bn254_add(ByteView input);
std::optional<Bytes> bn254_mul(ByteView input);
std::optional<Bytes> bn254_pairing(ByteView input);

}  // namespace velta::evm
