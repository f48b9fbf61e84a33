// The canonical genesis block and the block hash.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/blake3.hpp"
#include "genesis/genesis.hpp"
#include "genesis/genesis_block.hpp"
#include "support.hpp"
#include "util/hex.hpp"

namespace velta::genesis {
namespace {

using blockchain::Block;

bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(GenesisBlock, IsDeterministicAndCarriesTheCommitment) {
  Block a = compute_genesis_hash();
  Block b = compute_genesis_hash();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(is_lower_hex64(a.hash));
  EXPECT_EQ(a.state_root, embedded_genesis_manifest()->commitment);
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(a.previous_hash, std::string(64, '0'));
  EXPECT_EQ(a.leader_pubkey, "genesis_leader");
  EXPECT_EQ(a.validator, "genesis_validator");
  EXPECT_EQ(a.signature, "genesis_signature");
  EXPECT_TRUE(a.transactions.empty());
  EXPECT_EQ(compute_block_hash(a), a.hash);

  // The hash is BLAKE3 over the listed fields with the empty-list root.
  crypto::Blake3Hasher h;
  auto text = [&](std::string_view s) { h.update(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); };
  const std::uint8_t le_zero[8] = {0}, le_one[8] = {1}, no_anchor = 0;
  text(std::string(64, '0'));
  h.update(le_zero);
  h.update(le_one);
  text(std::string(64, '0'));
  text("genesis_leader");
  text("genesis_validator");
  text(*a.state_root);
  h.update(crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>("no_transactions"), 15)));
  h.update(ByteView(&no_anchor, 1));
  EXPECT_EQ(util::hex_encode(h.finalize()), a.hash);
}

TEST(GenesisBlock, HashCoversHeaderFieldsOnly) {
  const Block genesis = canonical_genesis_block();
  struct Case {
    std::string field;
    std::function<void(Block&)> change;
    bool changes_hash;
  };
  const Case cases[] = {
      {"timestamp", [](Block& b) { b.timestamp = 9; }, false},
      {"tx_root", [](Block& b) { b.tx_root = "x"; }, false},
      {"signature", [](Block& b) { b.signature = "x"; }, false},
      {"tick_count", [](Block& b) { b.tick_count = 7; }, false},
      {"index", [](Block& b) { b.index = 3; }, false},
      {"slot", [](Block& b) { b.slot = 1; }, true},
      {"difficulty", [](Block& b) { b.difficulty = 2; }, true},
      {"poh", [](Block& b) { b.poh = "1"; }, true},
      {"leader_pubkey", [](Block& b) { b.leader_pubkey = "x"; }, true},
      {"validator", [](Block& b) { b.validator = "x"; }, true},
      {"state_root", [](Block& b) { (*b.state_root)[0] = (*b.state_root)[0] == 'a' ? 'b' : 'a'; }, true},
  };
  for (const auto& c : cases) {
    Block b = genesis;
    c.change(b);
    EXPECT_EQ(compute_block_hash(b) != genesis.hash, c.changes_hash) << c.field;
  }
}

TEST(GenesisBlock, FollowsTheEmbeddedManifest) {
  const std::string built_in = canonical_genesis_block().hash;
  test::TestGenesisDocs docs;
  ScopedTestGenesis scoped(docs.config(), docs.accounts());
  ASSERT_TRUE(scoped.ok());
  Block b = canonical_genesis_block();
  EXPECT_NE(b.hash, built_in);
  EXPECT_EQ(b.state_root, embedded_genesis_manifest()->commitment);
  EXPECT_EQ(builtin_canonical_genesis_hash(), b.hash);
}

TEST(TransactionsMerkleRoot, BuildsTheTree) {
  auto leaf = [](std::uint8_t n) {
    Hash32 h{};
    h.fill(n);
    return h;
  };
  auto pair = [](const Hash32& l, const Hash32& r) {
    crypto::Blake3Hasher h;
    h.update(l);
    h.update(r);
    return h.finalize();
  };
  const Hash32 a = leaf(1), b = leaf(2), c = leaf(3);
  EXPECT_EQ(transactions_merkle_root({}), crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>("no_transactions"), 15)));
  EXPECT_EQ(transactions_merkle_root(std::vector<Hash32>{a}), a);
  EXPECT_EQ(transactions_merkle_root(std::vector<Hash32>{a, b}), pair(crypto::blake3(a), crypto::blake3(b)));
  // An odd level repeats its last node.
  const Hash32 ha = crypto::blake3(a), hb = crypto::blake3(b), hc = crypto::blake3(c);
  EXPECT_EQ(transactions_merkle_root(std::vector<Hash32>{a, b, c}), pair(pair(ha, hb), pair(hc, hc)));
}

}  // namespace
}  // namespace velta::genesis
