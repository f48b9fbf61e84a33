#include "storage/keys.hpp"

#include <algorithm>

#include "codec/utf8.hpp"
#include "storage/schema.hpp"
#include "util/env.hpp"

namespace velta::storage {

std::optional<std::uint64_t> parse_block_key(ByteView key) {
  if (key.size() == 8) return read_be8(key);
  if (codec::find_utf8_fault(key.data(), key.size())) return std::nullopt;
  std::string_view text = as_text(key);
  if (text == LATEST_BLOCK_KEY || text == META_LATEST_BLOCK_HASH || text == META_LATEST_BLOCK_INDEX) {
    return std::nullopt;
  }
  if (text.starts_with("block_")) text.remove_prefix(6);
  return util::parse_unsigned_u64(text);
}

std::string pending_commit_key(std::uint64_t block_index) { return "commit_" + std::to_string(block_index); }

std::optional<std::uint64_t> parse_pending_commit_key(std::string_view key) {
  constexpr std::string_view kPrefix = "commit_";
  if (!key.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = key.substr(kPrefix.size());
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return util::parse_unsigned_u64(digits);
}

std::array<std::uint8_t, 72> finality_vote_key(std::uint64_t slot, const Hash32& validator, const Hash32& block_hash) {
  std::array<std::uint8_t, 72> key{};
  const auto s = be8(slot);
  std::copy(s.begin(), s.end(), key.begin());
  std::copy(validator.begin(), validator.end(), key.begin() + 8);
  std::copy(block_hash.begin(), block_hash.end(), key.begin() + 40);
  return key;
}

}  // namespace velta::storage
