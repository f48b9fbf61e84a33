// Block generation with a scripted drain and dry run: the guard, signing, the redo and
// which transactions go back to the fabric on each way out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/block_hash.hpp"
#include "blockchain/block_signature.hpp"
#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/production/adaptive_tx_cap.hpp"
#include "blockchain/production/block_generation.hpp"
#include "blockchain/slot_vrf.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::blockchain::production {
namespace {

Transaction gen_transfer(std::uint8_t to, std::uint64_t fee) {
  Transaction tx;
  tx.from = util::base58_encode(Bytes(32, 1));
  tx.to = util::base58_encode(Bytes(32, to));
  tx.amount = 1;
  tx.fee = fee;
  tx.tx_hash = "h" + std::to_string(to);
  return tx;
}

struct GenerationRig {
  TxList offered;
  TxList returned;
  int drains = 0;
  std::vector<Block> dry_runs;
  // Per dry run: how many of the block's transactions it reports applied (all by default).
  std::vector<std::optional<std::size_t>> applied;
  std::optional<std::string> dry_run_error;
  bool dry_run_hangs = false;
  std::vector<std::size_t> failing;
  std::vector<std::pair<std::string, std::string>> cached;  // hash, state root

  GenerationServices services() {
    GenerationServices s;
    s.identity = crypto::ed25519_keypair_from_seed(crypto::Ed25519Seed{});
    s.node_id = util::base58_encode(s.identity.public_key);
    s.production_slot_cap = [] { return std::optional<std::uint64_t>(1'000); };
    s.selection.ingress_ready = true;
    s.selection.streamline_drain = [this](std::uint64_t) {
      ++drains;
      return offered;
    };
    s.selection.return_to_fabric = [this](TxList txs) {
      for (auto& tx : txs) returned.push_back(std::move(tx));
    };
    s.failing_signatures = [this](const TxList&, std::uint64_t) { return failing; };
    s.dry_run = [this](Block b, std::optional<Block>) -> runtime::Task<Result<BlockApplyResult, std::string>> {
      dry_runs.push_back(b);
      if (dry_run_hangs) co_await runtime::sleep(std::chrono::hours(1));
      if (dry_run_error) co_return Err(*dry_run_error);
      BlockApplyResult r;
      r.state_root = std::string(64, 'e');
      r.tx_root = "root-" + std::to_string(b.transactions.size());
      const std::size_t n = dry_runs.size() <= applied.size() && applied[dry_runs.size() - 1]
                                ? *applied[dry_runs.size() - 1]
                                : b.transactions.size();
      for (std::size_t i = 0; i < n && i < b.transactions.size(); ++i) {
        r.executed_tx_hashes.push_back(transaction::canonical_tx_hash(b.transactions[i]));
      }
      co_return r;
    };
    s.cache_result = [this](const std::string& h, BlockApplyResult r) { cached.emplace_back(h, r.state_root); };
    s.dry_run_timeout = std::chrono::seconds(5);
    return s;
  }
  Result<Block, std::string> generate(std::uint64_t slot = 40) {
    auto s = services();
    return runtime::run_to_completion(generate_block_for_slot(slot, 9, std::string(64, 'a'), nullptr, s));
  }
};

TEST(BlockGenerationTest, EmptyBlockIsSignedWithAProofAndCached) {
  test_support::ScopedEnv env("VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT", std::nullopt);
  GenerationRig rig;
  auto r = rig.generate();
  ASSERT_TRUE(r) << r.error();
  const Block& b = r.value();
  EXPECT_EQ(b.index, 10u);
  EXPECT_EQ(b.previous_hash, std::string(64, 'a'));
  EXPECT_EQ(b.parent_hash, b.previous_hash);
  EXPECT_EQ(b.poh, std::string(64, '0'));
  ASSERT_EQ(rig.dry_runs.size(), 1u);
  EXPECT_EQ(rig.dry_runs[0].tx_root, std::string(64, '0'));
  EXPECT_EQ(b.tx_root, "root-0");
  EXPECT_EQ(b.state_root, std::string(64, 'e'));
  EXPECT_EQ(b.hash, compute_block_hash(b));
  EXPECT_TRUE(verify_block_signature(b, b.leader_pubkey));
  EXPECT_TRUE(verify_slot_vrf_proof(b).has_value());
  ASSERT_EQ(rig.cached.size(), 1u);
  EXPECT_EQ(rig.cached[0].first, b.hash);
  EXPECT_TRUE(rig.returned.empty());
}

TEST(BlockGenerationTest, SigningFormFollowsTheStrictEnvelopeSlot) {
  GenerationRig rig;
  auto sig_over = [](const Block& b, const Bytes& msg) {
    auto sig = util::base58_decode(b.signature);
    auto key = util::base58_decode(b.leader_pubkey);
    return sig && key && crypto::ed25519_verify(*key, msg, *sig);
  };
  {
    test_support::ScopedEnv env("VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT", "1000");
    auto r = rig.generate(40);
    ASSERT_TRUE(r);
    const auto legacy = legacy_block_signing_message(r.value());
    EXPECT_TRUE(sig_over(r.value(), Bytes(legacy.begin(), legacy.end())));
  }
  {
    test_support::ScopedEnv env("VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT", std::nullopt);
    auto r = rig.generate(41);
    ASSERT_TRUE(r);
    EXPECT_TRUE(sig_over(r.value(), block_signing_envelope(r.value())));
  }
}

TEST(BlockGenerationTest, WallClockGuardRefusesBeforeAnyDrain) {
  GenerationRig rig;
  rig.offered = {gen_transfer(2, 5'000)};
  auto r = rig.generate(1'001);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "proposal slot 1001 exceeds wall-clock safety cap 1000");
  EXPECT_EQ(rig.drains, 0);
}

TEST(BlockGenerationTest, OneTransactionRootAndOneDedupRedo) {
  GenerationRig rig;
  rig.offered = {gen_transfer(2, 9'000), gen_transfer(3, 8'000), gen_transfer(4, 7'000)};
  rig.applied = {2, 1};  // the redo again applies fewer: not repeated
  auto r = rig.generate();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(rig.dry_runs.size(), 2u);
  EXPECT_EQ(rig.dry_runs[1].transactions.size(), 2u);
  EXPECT_EQ(r.value().transactions.size(), 2u);
  EXPECT_EQ(r.value().tx_root, "root-2");
  EXPECT_TRUE(rig.returned.empty());  // confirmed duplicates are not returned

  GenerationRig one;
  one.offered = {gen_transfer(2, 9'000)};
  ASSERT_TRUE(one.generate());
  EXPECT_EQ(one.dry_runs[0].tx_root, util::hex_encode(transaction_hash(one.offered[0])));
}

TEST(BlockGenerationTest, FailuresReturnTheRightTransactions) {
  {
    GenerationRig rig;
    rig.offered = {gen_transfer(2, 9'000), gen_transfer(3, 8'000)};
    rig.dry_run_error = "parent missing";
    auto r = rig.generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to compute post-state: parent missing");
    EXPECT_EQ(rig.returned.size(), 2u);
  }
  {
    GenerationRig rig;
    rig.offered = {gen_transfer(2, 9'000), gen_transfer(3, 8'000), gen_transfer(4, 7'000)};
    rig.failing = {1};
    auto r = rig.generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "1 transaction(s) failed signature verification at block builder");
    ASSERT_EQ(rig.returned.size(), 2u);  // the failing one is dropped
    EXPECT_EQ(rig.returned[0].tx_hash, "h2");
    EXPECT_EQ(rig.returned[1].tx_hash, "h4");
    EXPECT_TRUE(rig.dry_runs.empty());
  }
  {
    GenerationRig rig;
    rig.offered = {gen_transfer(2, 9'000)};
    rig.dry_run_hangs = true;
    auto s = rig.services();
    s.dry_run_timeout = std::chrono::seconds(0);
    auto r = runtime::run_to_completion(generate_block_for_slot(40, 9, "p", nullptr, s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "post-state dry-run timed out after 0s for slot 40 with 1 txs");
    EXPECT_EQ(rig.returned.size(), 1u);
  }
  {
    // Cancelled while the dry run runs (the production step's own limit).
    GenerationRig rig;
    rig.offered = {gen_transfer(2, 9'000), gen_transfer(3, 8'000)};
    rig.dry_run_hangs = true;
    auto s = rig.services();
    auto outer = runtime::with_timeout(generate_block_for_slot(40, 9, "p", nullptr, s), std::chrono::milliseconds(20));
    auto r = runtime::run_to_completion(std::move(outer));
    EXPECT_FALSE(r);
    EXPECT_EQ(rig.returned.size(), 2u);
  }
}

// The node's generation services take the adaptive cap as it stands at each generation.
TEST(BlockGenerationTest, NodeServicesFollowTheAdaptiveCap) {
  test_support::ScopedEnv soft("VELTA_MAX_TXS_PER_BLOCK_SOFT", "50000");
  reset_adaptive_tx_cap_state();
  const GenerationServices s = node_generation_services(nullptr, nullptr);
  ASSERT_TRUE(s.tx_cap);
  EXPECT_EQ(s.tx_cap(), 256u);
  // Two fast, saturated blocks double it.
  update_adaptive_tx_cap_with(10, 256, 10, true, 400, 9);
  update_adaptive_tx_cap_with(11, 256, 10, true, 400, 10);
  EXPECT_EQ(s.tx_cap(), 512u);
  reset_adaptive_tx_cap_state();
}

TEST(BlockGenerationTest, DryRunTimeoutSetting) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t secs;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 20}, {"abc", 20}, {"-5", 20}, {"", 20}, {"+7", 7}, {"0", 0}}) {
    EXPECT_EQ(dry_run_timeout_secs_from_text(c.text), c.secs) << c.text.value_or("unset");
  }
}

}  // namespace
}  // namespace velta::blockchain::production
