#include "blockchain/block_hash.hpp"

#include <array>
#include <vector>

#include "crypto/blake3.hpp"
#include "transaction/canonical.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

ByteView block_hash_text_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void block_hash_update_le64(crypto::Blake3Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

Hash32 merkle_hash_pair(const Hash32& left, const Hash32& right) {
  crypto::Blake3Hasher h;
  h.update(left);
  h.update(right);
  return h.finalize();
}

}  // namespace

Hash32 transactions_merkle_root(std::span<const Hash32> leaves) {
  if (leaves.empty()) return crypto::blake3(block_hash_text_bytes("no_transactions"));
  if (leaves.size() == 1) return leaves.front();
  std::vector<Hash32> level;
  level.reserve(leaves.size() + 1);
  for (const auto& leaf : leaves) level.push_back(crypto::blake3(leaf));
  while (level.size() > 1) {
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<Hash32> next;
    next.reserve(level.size() / 2 + 1);
    for (std::size_t i = 0; i < level.size(); i += 2) next.push_back(merkle_hash_pair(level[i], level[i + 1]));
    level = std::move(next);
  }
  return level.front();
}

std::string compute_block_hash(const Block& block) {
  std::vector<Hash32> leaves;
  leaves.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) {
    Hash32 leaf{};
    // canonical_tx_hash always gives 64 hex digits.
    (void)util::hex_decode_into(transaction::canonical_tx_hash(tx), leaf);
    leaves.push_back(leaf);
  }
  std::optional<Hash32> anchor_hash;
  if (block.temporal_anchor) anchor_hash = block.temporal_anchor->hash;
  return block_hash_from_fields(block.previous_hash, block.slot, block.difficulty, block.poh, block.leader_pubkey,
                                block.validator, block.state_root, transactions_merkle_root(leaves), anchor_hash);
}

std::string block_hash_from_fields(std::string_view previous_hash, std::uint64_t slot, std::uint64_t difficulty,
                                   std::string_view poh, std::string_view leader_pubkey, std::string_view validator,
                                   const std::optional<std::string>& state_root, const Hash32& transactions_root,
                                   const std::optional<Hash32>& anchor_hash) {
  crypto::Blake3Hasher h;
  h.update(block_hash_text_bytes(previous_hash));
  block_hash_update_le64(h, slot);
  block_hash_update_le64(h, difficulty);
  h.update(block_hash_text_bytes(poh));
  h.update(block_hash_text_bytes(leader_pubkey));
  h.update(block_hash_text_bytes(validator));
  if (state_root) h.update(block_hash_text_bytes(*state_root));
  h.update(transactions_root);
  const std::uint8_t marker = anchor_hash ? 1 : 0;
  h.update(ByteView(&marker, 1));
  if (anchor_hash) h.update(*anchor_hash);
  return util::hex_encode(h.finalize());
}

}  // namespace velta::blockchain
