#pragma once
// Key and integer encodings shared by the database code (see storage/schema.hpp).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace velta::storage {

// be8(n): 8 bytes big-endian, so that byte order is numeric order.
inline std::array<std::uint8_t, 8> be8(std::uint64_t n) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  return out;
}

// le8(n): 8 bytes little-endian.
inline std::array<std::uint8_t, 8> le8(std::uint64_t n) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  return out;
}

// The first 8 bytes read big-endian; nullopt when fewer than 8 bytes.
inline std::optional<std::uint64_t> read_be8_prefix(ByteView bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

// The first 8 bytes read little-endian; the caller ensures there are 8.
inline std::uint64_t read_le8_prefix(ByteView bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

// Exactly 8 bytes read big-endian; nullopt for any other length.
inline std::optional<std::uint64_t> read_be8(ByteView bytes) {
  if (bytes.size() != 8) return std::nullopt;
  return read_be8_prefix(bytes);
}

inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::string_view as_text(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The block index named by a key of `blocks`: an 8-byte key is big-endian; any other key
// must be UTF-8 text other than "latest_block", "latest_block_hash" and
// "latest_block_index", with an optional "block_" prefix, then an unsigned decimal with an
// optional "+". nullopt for everything else.
std::optional<std::uint64_t> parse_block_key(ByteView key);

// Key of a pending block commit: "commit_{index}".
std::string pending_commit_key(std::uint64_t block_index);
// The index of a pending-commit key; nullopt unless it is "commit_" and a canonical
// decimal (no sign, no leading zero other than "0" itself).
std::optional<std::uint64_t> parse_pending_commit_key(std::string_view key);

// 72-byte finality-vote key: be8(slot), the 32-byte validator key, the 32-byte block hash.
std::array<std::uint8_t, 72> finality_vote_key(std::uint64_t slot, const Hash32& validator, const Hash32& block_hash);

// Key of a proposal's durable backup in buffered_blocks: "PROPOSAL_" and the block hash text.
inline constexpr std::string_view PROPOSAL_BACKUP_PREFIX = "PROPOSAL_";
inline std::string proposal_backup_key(std::string_view hash) {
  std::string key(PROPOSAL_BACKUP_PREFIX);
  key.append(hash);
  return key;
}

}  // namespace velta::storage
