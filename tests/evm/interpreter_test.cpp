// Interpreter behaviour beyond the published state tests: the worked examples of the EIP
// texts, transaction refusals, call depth, memory limits and the order of committed changes.
#include <gtest/gtest.h>

#include "crypto/hash.hpp"
#include "evm/evm.hpp"
#include "evm/precompiles.hpp"
#include "evm/state.hpp"
#include "evm/state_trie.hpp"
#include "util/hex.hpp"

namespace velta::evm {
namespace {

Bytes hx(std::string_view s) {
  auto r = util::hex_decode(s);
  if (!r) throw std::runtime_error("bad hex");
  return *r;
}

Address addr(std::string_view s) {
  Bytes b = hx(s);
  Address a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

Hash32 h32(std::string_view s) {
  Bytes b = hx(s);
  Hash32 h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

TEST(Create2, AddressesOfTheWorkedExamples) {
  struct Case {
    const char* sender;
    const char* salt;
    const char* init;
    const char* expected;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000", "0000000000000000000000000000000000000000000000000000000000000000",
       "00", "4d1a2e2bb4f88f0250f26ffff098b0b30b26bf38"},
      {"deadbeef00000000000000000000000000000000", "0000000000000000000000000000000000000000000000000000000000000000",
       "00", "b928f69bb1d91cd65274e3c79d8986362984fda3"},
      {"deadbeef00000000000000000000000000000000", "000000000000000000000000feed000000000000000000000000000000000000",
       "00", "d04116cdd17bebe565eb2422f2497e06cc1c9833"},
      {"0000000000000000000000000000000000000000", "0000000000000000000000000000000000000000000000000000000000000000",
       "deadbeef", "70f2b2914a2a4b783faefb75f459a580616fcb5e"},
      {"00000000000000000000000000000000deadbeef", "00000000000000000000000000000000000000000000000000000000cafebabe",
       "deadbeef", "60f3f640a8508fc6a86d45df051962668e1e8ac7"},
      {"0000000000000000000000000000000000000000", "0000000000000000000000000000000000000000000000000000000000000000",
       "", "e33c0c7f7df4809055c3eba6c09cfe4baf1bd9e0"},
  };
  for (const auto& c : cases) {
    Address got = create2_address(addr(c.sender), h32(c.salt), crypto::keccak256(hx(c.init)));
    EXPECT_EQ(util::hex_encode(got), c.expected);
  }
}

TEST(Precompiles, Blake2fCompressesLikeBlake2b) {
  // One final block of "abc" with the BLAKE2b-512 parameter block: the digest of "abc".
  Bytes in(213, 0);
  in[3] = 12;
  const std::uint64_t iv[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                               0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                               0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
  for (int i = 0; i < 8; ++i) {
    std::uint64_t h = iv[i] ^ (i == 0 ? 0x01010040ULL : 0);
    for (int j = 0; j < 8; ++j) in[4 + 8 * i + j] = static_cast<std::uint8_t>(h >> (8 * j));
  }
  in[68] = 'a';
  in[69] = 'b';
  in[70] = 'c';
  in[196] = 3;
  in[212] = 1;
  Address p{};
  p[19] = 9;
  auto r = run_precompile(p, in, 12);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.gas_used, 12u);
  const std::string abc = "abc";
  auto expected = crypto::blake2b(ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), 3), 64);
  ASSERT_TRUE(expected);
  EXPECT_EQ(r.output, *expected);
  // Gas is the round count; a final flag above 1 and a wrong length fail.
  EXPECT_FALSE(run_precompile(p, in, 11).success);
  in[212] = 2;
  EXPECT_FALSE(run_precompile(p, in, 12).success);
  in.pop_back();
  EXPECT_FALSE(run_precompile(p, in, 12).success);
}

TEST(Precompiles, ModexpFermatExample) {
  // 3^(p-2) mod p for the secp256k1 field prime; gas by the repriced formula.
  Bytes in = hx("0000000000000000000000000000000000000000000000000000000000000001"
                "0000000000000000000000000000000000000000000000000000000000000020"
                "0000000000000000000000000000000000000000000000000000000000000020"
                "03"
                "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e"
                "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f");
  Address p{};
  p[19] = 5;
  auto r = run_precompile(p, in, 100000);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.gas_used, 1360u);
  EXPECT_EQ(util::hex_encode(r.output), "0000000000000000000000000000000000000000000000000000000000000001");
  // A zero modulus of length 32 gives 32 zero bytes; nothing is computed for length 0.
  Bytes zero_mod = hx("0000000000000000000000000000000000000000000000000000000000000001"
                      "0000000000000000000000000000000000000000000000000000000000000001"
                      "0000000000000000000000000000000000000000000000000000000000000020"
                      "0302");
  r = run_precompile(p, zero_mod, 100000);
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, Bytes(32, 0));
}

TEST(Precompiles, Bn254PairingIsBilinearAndNonDegenerate) {
  const std::string g1 = "0000000000000000000000000000000000000000000000000000000000000001"
                         "0000000000000000000000000000000000000000000000000000000000000002";
  const std::string neg_g1 = "0000000000000000000000000000000000000000000000000000000000000001"
                             "30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd45";
  // The G2 generator, imaginary parts first.
  const std::string g2 = "198e9393920d483a7260bfb731fb5d25f1aa493335a9e71297e485b7aef312c2"
                         "1800deef121f1e76426a00665e5c4479674322d4f75edadd46debd5cd992f6ed"
                         "090689d0585ff075ec9e99ad690c3395bc4b313370b38ef355acdadcd122975b"
                         "12c85ea5db8c6deb4aab71808dcb408fe3d1e7690c43d37b4ce6cc0166fa7daa";
  auto two_g1 = bn254_mul(hx(g1 + "0000000000000000000000000000000000000000000000000000000000000002"));
  ASSERT_TRUE(two_g1);
  auto doubled = bn254_add(hx(g1 + g1));
  ASSERT_TRUE(doubled);
  EXPECT_EQ(*two_g1, *doubled);
  std::string two = util::hex_encode(*two_g1);
  auto check = [&](const std::string& input) {
    auto r = bn254_pairing(hx(input));
    EXPECT_TRUE(r);
    return r && (*r)[31] == 1;
  };
  EXPECT_TRUE(check(two + g2 + neg_g1 + g2 + neg_g1 + g2));
  EXPECT_TRUE(check(g1 + g2 + neg_g1 + g2));
  EXPECT_FALSE(check(g1 + g2));
  EXPECT_FALSE(check(two + g2 + neg_g1 + g2));
  EXPECT_TRUE(check(""));
  // A point off the curve is refused.
  EXPECT_FALSE(bn254_pairing(hx(g1.substr(0, 64) + std::string(63, '0') + "3" + g2)));
}

class EvmFixture : public ::testing::Test {
 protected:
  Address sender = addr("a94f5374fce5edbc8e2a8697c15331677e6ebf0b");
  Address contract = addr("1000000000000000000000000000000000000000");
  test::TestWorld world;
  BlockEnv env;

  void SetUp() override { world[sender].balance = Word(1'000'000'000); }

  void install(const Bytes& code) {
    world[contract].code = code;
    world[contract].code_hash = crypto::keccak256(code);
  }

  Result<TxResult> call(const Bytes& code, std::uint64_t gas, std::optional<std::uint64_t> nonce = std::nullopt) {
    install(code);
    test::WorldReader reader(world);
    State state(reader);
    Transaction tx;
    tx.sender = sender;
    tx.to = contract;
    tx.gas_limit = gas;
    tx.nonce = nonce;
    auto r = run_transaction(state, env, tx);
    if (r) test::apply_changes(world, r->changes);
    return r;
  }
};

TEST_F(EvmFixture, RecursionStopsAtDepth1024WithoutNativeRecursion) {
  // slot0 += 1; CALL(gas, address(this), 0, 0, 0, 0, 0)
  auto r = call(hx("6000546001016000556000600060006000600030" "5af15000"), 1'000'000'000'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::Success);
  EXPECT_EQ(world[contract].storage[Word(0)], Word(1025));
}

TEST_F(EvmFixture, RefusalsCommitNothing) {
  install(hx("00"));
  auto before = test::state_root(world);
  EXPECT_FALSE(call(hx("00"), 20'999));  // intrinsic gas above the limit
  EXPECT_FALSE(call(hx("00"), 30'000, 5));  // another nonce
  {
    test::WorldReader reader(world);
    State state(reader);
    Transaction tx;
    tx.sender = sender;
    tx.to = contract;
    tx.gas_limit = 30'000;
    tx.value = Word(1'000'000'001);  // above the balance
    EXPECT_FALSE(run_transaction(state, env, tx));
    tx.to.reset();
    tx.value = Word{};
    tx.data.assign(kMaxInitCodeSize + 1, 0);
    tx.gas_limit = 10'000'000;
    EXPECT_FALSE(run_transaction(state, env, tx));
    EXPECT_TRUE(state.finish_transaction(nullptr).empty());
  }
  EXPECT_EQ(test::state_root(world), before);
}

TEST_F(EvmFixture, RevertAndHaltKeepTheNonceBump) {
  auto r = call(hx("60006000fd"), 100'000);  // REVERT(0, 0)
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::Revert);
  EXPECT_EQ(world[sender].nonce, 1u);
  r = call(hx("fe"), 100'000);  // INVALID
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, Status::Failure);
  EXPECT_EQ(r->gas_used, 100'000u);
  EXPECT_EQ(world[sender].nonce, 2u);
}

TEST_F(EvmFixture, MemoryPastFourGigabytesIsOutOfGasWithoutAllocating) {
  // MSTORE at offset 2^32, then at 2^64 - 1.
  for (const char* code : {"6001640100000000" "52" "00", "600167ffffffffffffffff" "52" "00"}) {
    auto r = call(hx(code), 30'000'000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, Status::Failure);
    EXPECT_EQ(r->error, "out of gas");
  }
}

TEST_F(EvmFixture, ChangesComeByAscendingAddressWithSlotsAscending) {
  // SSTORE(5, 1); SSTORE(2, 1); then send 7 wei to 0x..01ff and 0x..00ff.
  world[contract].balance = Word(100);
  auto r = call(hx("6001600555" "6001600255"
                   "6000600060006000600761" "01ff" "5af150"
                   "6000600060006000600760" "ff" "5af150" "00"),
                1'000'000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, Status::Success);
  std::vector<std::string> order;
  for (const auto& c : r->changes) {
    if (const auto* a = std::get_if<change::Account>(&c)) {
      order.push_back("account " + util::hex_encode(a->address));
    } else if (const auto* s = std::get_if<change::Storage>(&c)) {
      order.push_back("slot " + std::to_string(s->slot.w[0]));
    }
  }
  std::vector<std::string> expected = {
      "account 00000000000000000000000000000000000000ff", "account 00000000000000000000000000000000000001ff",
      "account 1000000000000000000000000000000000000000", "slot 2", "slot 5",
      "account a94f5374fce5edbc8e2a8697c15331677e6ebf0b"};
  EXPECT_EQ(order, expected);
}

TEST_F(EvmFixture, SelfDestructOnlyRemovesContractsCreatedInTheSameTransaction) {
  // A contract that self-destructs to 0xbb survives (balance moves); a fresh one created
  // and destroyed in one transaction leaves a Destroyed record.
  world[contract].balance = Word(50);
  auto r = call(hx("60bbff"), 100'000);
  ASSERT_TRUE(r);
  EXPECT_EQ(world[contract].code, hx("60bbff"));
  EXPECT_EQ(world[addr("00000000000000000000000000000000000000bb")].balance, Word(50));
  // CREATE with init code PUSH1 0xbb SELFDESTRUCT.
  r = call(hx("6460bbff0000" "600052" "6003601b6000f0" "00"), 200'000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, Status::Success);
  bool destroyed = false;
  for (const auto& c : r->changes) destroyed |= std::holds_alternative<change::Destroyed>(c);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace velta::evm
