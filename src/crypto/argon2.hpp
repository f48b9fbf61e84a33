#pragma once
// Argon2id (version 0x13) password hashing through the reference library, with any
// number of lanes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::crypto {

struct Argon2Error {
  enum class Kind { Parameters, Derivation };
  Kind kind;
  std::string message;  // the library's description
};

struct Argon2Params {
  std::uint32_t t_cost;       // passes
  std::uint32_t m_cost_kib;   // memory in KiB
  std::uint32_t parallelism;  // lanes (and threads)
  std::size_t out_len;
};

// No secret value and no associated data.
Result<SecretBytes, Argon2Error> argon2id(ByteView passphrase, ByteView salt, const Argon2Params& params);

}  // namespace velta::crypto
