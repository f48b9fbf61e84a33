#pragma once
// BLAKE3: hash, keyed hash, key derivation and extended output, written from the
// published algorithm; many chunks at once on vector units, large inputs on threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/bytes.hpp"

namespace velta::crypto {

inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3OutLen = 32;
using Blake3Key = std::array<std::uint8_t, kBlake3KeyLen>;

Hash32 blake3(ByteView data) noexcept;
Hash32 blake3_keyed(const Blake3Key& key, ByteView data) noexcept;
// Derives 32 bytes of key from key material under a context string (hardcoded,
// globally unique and application-specific).
Hash32 blake3_derive_key(std::string_view context, ByteView key_material) noexcept;
// Extended output of the plain hash: fills out, of any length; its first 32 bytes equal blake3(data).
void blake3_xof(ByteView data, std::span<std::uint8_t> out) noexcept;

// Incremental hasher for all three modes. finalize() leaves the state untouched, so
// more input may follow and the hasher may be finalized again.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept;
  static Blake3Hasher keyed(const Blake3Key& key) noexcept;
  static Blake3Hasher derive_key(std::string_view context) noexcept;

  Blake3Hasher& update(ByteView data) noexcept;
  Hash32 finalize() const noexcept;
  void finalize_xof(std::span<std::uint8_t> out) const noexcept;
  // Back to the empty input, keeping mode and key.
  void reset() noexcept;

 private:
  static constexpr std::size_t kMaxDepth = 54;  // 2^54 chunks of 1 KiB exceed 2^64 bytes

  Blake3Hasher(const std::uint32_t key[8], std::uint8_t flags) noexcept;
  void push_chunk_cv(std::uint32_t cv[8], std::uint64_t total_chunks) noexcept;
  void finish_chunk() noexcept;

  struct Output;
  Output root_output() const noexcept;

  std::uint32_t key_[8];
  std::uint32_t cv_[8];        // chaining value of the current chunk
  std::uint64_t chunk_counter_ = 0;
  std::uint8_t buf_[64];
  std::uint8_t buf_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  std::uint8_t flags_ = 0;
  std::uint8_t stack_len_ = 0;
  std::uint32_t stack_[kMaxDepth][8];
};

}  // namespace velta::crypto
