#include "blockchain/block_structure.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "blockchain/block_hash.hpp"
#include "blockchain/stored_block.hpp"
#include "crypto/blake3.hpp"
#include "signed_block.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using test_support::ScopedEnv;
using transaction::Transaction;
using transaction::TransactionType;

Transaction structure_transfer(std::uint64_t compute_units, std::uint64_t n = 0) {
  Transaction tx;
  tx.transaction_type = TransactionType::Transfer;
  tx.from = "a";
  tx.to = "b";
  tx.amount = 1;
  tx.compute_units = compute_units;
  tx.fee = 4'000'000;
  tx.timestamp = n;
  return tx;
}

TEST(BlockHash, TransactionsEnterTheHash) {
  Block b;
  b.previous_hash = "p";
  b.slot = 3;
  b.poh = "poh";
  b.leader_pubkey = "L";
  b.validator = "V";
  b.transactions = {structure_transfer(0, 1), structure_transfer(0, 2), structure_transfer(0, 3)};
  std::vector<Hash32> leaves;
  for (const auto& tx : b.transactions) {
    Hash32 leaf{};
    ASSERT_TRUE(util::hex_decode_into(transaction::canonical_tx_hash(tx), leaf));
    leaves.push_back(leaf);
  }
  // Three leaves: the third node is paired with itself.
  auto pair = [](const Hash32& l, const Hash32& r) {
    crypto::Blake3Hasher h;
    h.update(l);
    h.update(r);
    return h.finalize();
  };
  const Hash32 a = crypto::blake3(leaves[0]), c = crypto::blake3(leaves[1]), d = crypto::blake3(leaves[2]);
  const Hash32 root = pair(pair(a, c), pair(d, d));
  EXPECT_EQ(transactions_merkle_root(leaves), root);
  const std::string with_txs = compute_block_hash(b);
  EXPECT_EQ(with_txs, block_hash_from_fields("p", 3, 0, "poh", "L", "V", std::nullopt, root, std::nullopt));
  b.tx_root = "anything";  // the declared root is not an input
  EXPECT_EQ(compute_block_hash(b), with_txs);
}

TEST(BlockHash, AnchorLayoutMatchesAHandBuiltMessage) {
  Block b;
  b.previous_hash = "p";
  b.slot = 0x0102;
  b.difficulty = 5;
  b.poh = "poh";
  b.leader_pubkey = "L";
  b.validator = "V";
  b.state_root = "sr";
  // previous_hash, slot and difficulty little-endian, poh, leader, validator, state root, the
  // root of no transactions, then the anchor marker and the anchor hash.
  std::string message = "p";
  message += std::string("\x02\x01\0\0\0\0\0\0", 8);
  message += std::string("\x05\0\0\0\0\0\0\0", 8);
  message += "pohLVsr";
  const Hash32 none = crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>("no_transactions"), 15));
  message.append(reinterpret_cast<const char*>(none.data()), none.size());
  auto digest = [](const std::string& m) {
    return util::hex_encode(crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(m.data()), m.size())));
  };
  EXPECT_EQ(compute_block_hash(b), digest(message + '\0'));
  TemporalAnchor anchor;
  anchor.hash.fill(9);
  b.temporal_anchor = anchor;
  EXPECT_EQ(compute_block_hash(b), digest(message + '\x01' + std::string(32, '\x09')));
}

// Pads poh so that the resealed block's compact stored form is exactly `size` bytes (the
// signature's base58 length may move with the hash, so it settles in a few rounds).
void pad_to_canonical_size(Block& b, std::size_t size, const crypto::Ed25519KeyPair& kp) {
  for (int round = 0; round < 8; ++round) {
    const std::size_t now = encode_compact_stored_block(b)->size();
    if (now == size) return;
    b.poh.resize(b.poh.size() + size - now, 'p');
    test::reseal(b, kp);
  }
  FAIL() << "canonical size did not settle";
}

TEST(ValidateBlockStructure, RefusalTable) {
  const auto kp = test::leader_key();
  const auto other = test::leader_key(9);
  struct Case {
    const char* name;
    std::optional<std::string> vrf_from;
    std::function<void(Block&)> change;
    std::string expected;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", std::nullopt, [](Block&) {}, ""},
      {"limits before the stub test", std::nullopt,
       [](Block& b) {
         b.is_snapshot_stub = true;
         b.transactions.assign(50'001, Transaction{});
       },
       "block #5 has 50001 transactions, exceeds 50000"},
      {"50,000 transactions pass the count", std::nullopt,
       [](Block& b) { b.transactions.assign(50'000, structure_transfer(0)); }, "block #5 canonical size"},
      {"canonical size at the limit", std::nullopt,
       [&](Block& b) {
         pad_to_canonical_size(b, 524'288, kp);
       },
       ""},
      {"canonical size one above", std::nullopt,
       [&](Block& b) {
         pad_to_canonical_size(b, 524'289, kp);
       },
       "block #5 canonical size 524289 exceeds 524288 bytes"},
      {"running compute-unit sum", std::nullopt,
       [](Block& b) {
         b.transactions.assign(119, structure_transfer(4'000'000));
         b.transactions.push_back(structure_transfer(3'000'000));
         b.transactions.push_back(structure_transfer(4'000'000));
         b.transactions.push_back(structure_transfer(4'000'000));
       },
       "block #5 protocol-derived CU 483000000 exceeds 480000000"},
      {"snapshot stub", std::nullopt, [](Block& b) { b.is_snapshot_stub = true; },
       "snapshot metadata stub #5 slot 50 is not a consensus block body"},
      {"missing state_root", std::nullopt, [](Block& b) { b.state_root.reset(); },
       "missing state_root for non-genesis block #5 slot 50"},
      {"short state_root", std::nullopt, [](Block& b) { b.state_root = std::string(62, 'c'); },
       "invalid state_root for non-genesis block #5 slot 50"},
      {"state_root not hex", std::nullopt, [](Block& b) { b.state_root = std::string(64, 'z'); },
       "invalid state_root for non-genesis block #5 slot 50"},
      {"missing tx_root", std::nullopt, [](Block& b) { b.tx_root.clear(); },
       "invalid tx_root for non-genesis block #5 slot 50"},
      {"upper-case hash", std::nullopt,
       [](Block& b) {
         for (char& ch : b.hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "block.hash mismatch for block #5 slot 50: expected "},
      {"bad signature", std::nullopt, [&](Block& b) { b.signature = util::base58_encode(Bytes(64, 1)); },
       "invalid block signature for block #5 slot 50 (leader " + test::signed_block(kp).leader_pubkey.substr(0, 12) +
           ")"},
      {"proof not required at slot 99", "100",
       [&](Block& b) {
         b.slot = 99;
         b.vrf_proof.reset();
         test::reseal(b, kp);
       },
       ""},
      {"proof required at slot 100", "100",
       [&](Block& b) {
         b.slot = 100;
         b.vrf_proof.reset();
         test::reseal(b, kp);
       },
       "missing required slot VRF proof for block #5 slot 100"},
      {"trimmed setting", " 250 ",
       [&](Block& b) {
         b.slot = 250;
         b.vrf_proof.reset();
         test::reseal(b, kp);
       },
       "missing required slot VRF proof for block #5 slot 250"},
      {"negative setting never requires", "-5", [&](Block& b) { b.vrf_proof.reset(); }, ""},
      {"63-byte proof", std::nullopt, [](Block& b) { b.vrf_proof->pop_back(); },
       "invalid slot VRF proof for block #5 slot 50"},
      {"65-byte proof", std::nullopt, [](Block& b) { b.vrf_proof->push_back(0); },
       "invalid slot VRF proof for block #5 slot 50"},
      {"another slot's proof", std::nullopt,
       [&](Block& b) {
         const auto p = make_slot_vrf_proof(kp, 51);
         b.vrf_proof = Bytes(p.begin(), p.end());
       },
       "invalid slot VRF proof for block #5 slot 50"},
      {"another leader's proof", std::nullopt,
       [&](Block& b) {
         const auto p = make_slot_vrf_proof(other, 50);
         b.vrf_proof = Bytes(p.begin(), p.end());
       },
       "invalid slot VRF proof for block #5 slot 50"},
      {"genesis skips signature and proof", std::nullopt,
       [&](Block& b) {
         b.index = 0;
         b.state_root.reset();
         b.tx_root = "x";
         b.signature.clear();
         b.vrf_proof = Bytes(3, 1);
         b.hash = compute_block_hash(b);
       },
       ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELTA_REQUIRE_SLOT_VRF_FROM_SLOT", c.vrf_from);
    Block b = test::signed_block(kp);
    c.change(b);
    const Status result = validate_block_structure(b);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << c.name << ": " << result.error();
    }
  }
}

TEST(VerifySlotVrfProof, KeyChecksAndExemptions) {
  const auto kp = test::leader_key();
  ScopedEnv env("VELTA_REQUIRE_SLOT_VRF_FROM_SLOT", std::nullopt);
  Block b = test::signed_block(kp);
  b.leader_pubkey = "0OIl";
  EXPECT_EQ(verify_slot_vrf_proof(b).error(), "invalid leader pubkey encoding for slot VRF proof at slot 50");
  b.leader_pubkey = util::base58_encode(Bytes(31, 1));
  EXPECT_EQ(verify_slot_vrf_proof(b).error(), "invalid leader pubkey bytes for slot VRF proof at slot 50");
  b.vrf_proof = Bytes(5, 0xFF);
  b.is_snapshot_stub = true;  // a stub passes with garbage
  EXPECT_TRUE(verify_slot_vrf_proof(b).has_value());
  const auto message = slot_vrf_message(1);
  EXPECT_EQ(message[19], 1);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 19), "VELTA_LEADER_VRF_V1");
}

}  // namespace
}  // namespace velta::blockchain
