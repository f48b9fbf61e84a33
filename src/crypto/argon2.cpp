#include "crypto/argon2.hpp"

#include <argon2.h>

#include <limits>

namespace velta::crypto {

Result<SecretBytes, Argon2Error> argon2id(ByteView passphrase, ByteView salt, const Argon2Params& params) {
  if (params.out_len > std::numeric_limits<std::uint32_t>::max() ||
      passphrase.size() > std::numeric_limits<std::uint32_t>::max() ||
      salt.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Err(Argon2Error{Argon2Error::Kind::Parameters, "input too long"});
  }
  SecretBytes out(params.out_len);
  const int rc = argon2id_hash_raw(params.t_cost, params.m_cost_kib, params.parallelism,
                                   passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                                   out.data(), out.size());
  if (rc == ARGON2_OK) return out;
  // Memory and thread failures happen while deriving; every other code refuses the inputs.
  const auto kind = (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL)
                        ? Argon2Error::Kind::Derivation
                        : Argon2Error::Kind::Parameters;
  return Err(Argon2Error{kind, argon2_error_message(rc)});
}

}  // namespace velta::crypto
