#pragma once
// Fixed hash functions served by system libraries: SHA-256 and SHA-512 (OpenSSL),
// Keccak-256 in the Ethereum variant and RIPEMD-160 (Crypto++), BLAKE2b (libsodium).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::crypto {

using Hash20 = std::array<std::uint8_t, 20>;
using Hash64 = std::array<std::uint8_t, 64>;

Hash32 sha256(ByteView data) noexcept;
Hash64 sha512(ByteView data) noexcept;

// Keccak-256 with the original padding (0x01) as Ethereum uses it; not SHA3-256.
Hash32 keccak256(ByteView data) noexcept;

Hash20 ripemd160(ByteView data) noexcept;

// Unkeyed BLAKE2b with an output of 16 to 64 bytes.
inline constexpr std::size_t kBlake2bMinOutput = 16;
inline constexpr std::size_t kBlake2bMaxOutput = 64;
Result<Bytes> blake2b(ByteView data, std::size_t out_len);

// Incremental SHA-256.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  Sha256Hasher& update(ByteView data) noexcept;
  // Gives the digest of everything absorbed so far and starts over.
  Hash32 finalize() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velta::crypto
