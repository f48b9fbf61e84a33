#include "genesis/genesis_block.hpp"

#include <vector>

#include "crypto/blake3.hpp"
#include "genesis/genesis.hpp"
#include "netparams/network.hpp"
#include "transaction/canonical.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "genesis/log_target.hpp"

namespace velta::genesis {
namespace {

ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

void update_le64(crypto::Blake3Hasher& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

Hash32 hash_pair(const Hash32& left, const Hash32& right) {
  crypto::Blake3Hasher h;
  h.update(left);
  h.update(right);
  return h.finalize();
}

const std::string& zeros64() {
  static const std::string z(64, '0');
  return z;
}

}  // namespace

Hash32 transactions_merkle_root(std::span<const Hash32> leaves) {
  if (leaves.empty()) return crypto::blake3(text_bytes("no_transactions"));
  if (leaves.size() == 1) return leaves.front();
  std::vector<Hash32> level;
  level.reserve(leaves.size() + 1);
  for (const auto& leaf : leaves) level.push_back(crypto::blake3(leaf));
  while (level.size() > 1) {
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<Hash32> next;
    next.reserve(level.size() / 2 + 1);
    for (std::size_t i = 0; i < level.size(); i += 2) next.push_back(hash_pair(level[i], level[i + 1]));
    level = std::move(next);
  }
  return level.front();
}

std::string compute_block_hash(const blockchain::Block& block) {
  std::vector<Hash32> leaves;
  leaves.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) {
    Hash32 leaf{};
    // canonical_tx_hash always gives 64 hex digits.
    (void)util::hex_decode_into(transaction::canonical_tx_hash(tx), leaf);
    leaves.push_back(leaf);
  }
  crypto::Blake3Hasher h;
  h.update(text_bytes(block.previous_hash));
  update_le64(h, block.slot);
  update_le64(h, block.difficulty);
  h.update(text_bytes(block.poh));
  h.update(text_bytes(block.leader_pubkey));
  h.update(text_bytes(block.validator));
  if (block.state_root) h.update(text_bytes(*block.state_root));
  h.update(transactions_merkle_root(leaves));
  if (block.temporal_anchor) {
    const std::uint8_t marker = 1;
    h.update(ByteView(&marker, 1));
    h.update(block.temporal_anchor->hash);
  } else {
    const std::uint8_t marker = 0;
    h.update(ByteView(&marker, 1));
  }
  return util::hex_encode(h.finalize());
}

blockchain::Block canonical_genesis_block() {
  blockchain::Block b;
  b.index = 0;
  b.previous_hash = zeros64();
  b.timestamp = 0;
  // The root of an empty transaction list; fixed for every network.
  b.tx_root = util::hex_encode(transactions_merkle_root({}));
  b.difficulty = 1;
  b.poh = zeros64();
  b.signature = "genesis_signature";
  b.slot = 0;
  b.parent_hash = zeros64();
  b.state_root = embedded_genesis_manifest()->commitment;
  b.leader_pubkey = "genesis_leader";
  b.validator = "genesis_validator";
  b.tick_count = 1;
  b.hash = compute_block_hash(b);
  return b;
}

blockchain::Block compute_genesis_hash() {
  blockchain::Block b = canonical_genesis_block();
  VLOG_INFO(kLogTarget, "Genesis block hash computed: {}", b.hash);
  return b;
}

std::string builtin_canonical_genesis_hash() {
  if (test_genesis_installed()) return canonical_genesis_block().hash;
  return std::string(netparams::built_in_network().canonical_genesis_hash);
}

}  // namespace velta::genesis
