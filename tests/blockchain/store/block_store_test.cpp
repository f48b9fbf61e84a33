// The block store's pure rules and helpers, and the one-run rule of the buffered-block run.
#include "blockchain/store/block_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/store/buffered_blocks.hpp"
#include "blockchain/store/store_side_updates.hpp"
#include "runtime/task_group.hpp"
#include "storage/schema.hpp"
#include "storage/test_support.hpp"

namespace velta::blockchain {
namespace {

TEST(StoreLocalIndex, TipPlusOneUnlessAGapOfAtMost2000) {
  struct Case {
    std::optional<std::uint64_t> tip;
    std::uint64_t incoming;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {10, 11, 11}, {10, 500, 500}, {10, 2011, 2011}, {10, 2012, 11}, {10, 7, 11}, {10, 10, 11},
      {std::nullopt, 0, 0}, {std::nullopt, 5, 1},
      {std::numeric_limits<std::uint64_t>::max(), 3, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_local_index(c.tip, c.incoming), c.expected)
        << "tip " << (c.tip ? std::to_string(*c.tip) : "none") << " incoming " << c.incoming;
  }
}

TEST(BurnedSupply, SixteenBigEndianBytesUnderItsMetaKey) {
  storage::testing::TempDir dir;
  std::shared_ptr<storage::Database> database = storage::testing::open_main(dir);
  storage::Store& db = database->db();
  save_burned_supply(*database, 1000);
  auto stored = db.get(db.cf(storage::META_CF), "burned_supply");
  ASSERT_TRUE(stored && stored->has_value());
  Bytes expected(16, 0);
  expected[14] = 0x03;
  expected[15] = 0xE8;
  EXPECT_EQ(**stored, expected);
  EXPECT_EQ(load_burned_supply(db), 1000u);
  // Any other length reads as nothing burned.
  ASSERT_TRUE(db.put(db.cf(storage::META_CF), "burned_supply", Bytes(15, 0xff)));
  EXPECT_EQ(load_burned_supply(db), 0u);
  storage::testing::close_main(database);
}

TEST(StoreSideUpdates, QmxWritesReplaceOrRemoveOnlyTheirRecords) {
  contract::TokenProgramState state;
  contract::TokenMint mint;
  mint.address = "m1";
  mint.supply = 7;
  mint.is_initialized = true;
  contract::TokenAccount account;
  account.address = "a1";
  account.mint = "m1";
  account.amount = 3;
  state.accounts.emplace("a1", account);
  state.accounts.emplace("a2", account);
  auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  std::vector<KvUpdate> writes = {
      {bytes("qmx_mint:m1"), *contract::encode_token_mint(mint)},
      {bytes("qmx_acct:a1"), {}},
      {bytes("qmx_acct:a2"), bytes("not a record")},
      {bytes("qmx_acct"), {}},
      {Bytes{0xff, 0xfe, 'q', 'm', 'x', '_', 'a', 'c', 'c', 't', ':'}, {}},
      {bytes("other:key"), bytes("x")},
  };
  sync_qmx_cache_from_kv_writes(state, writes);
  ASSERT_TRUE(state.mints.contains("m1"));
  EXPECT_EQ(state.mints.at("m1").supply, 7u);
  EXPECT_FALSE(state.accounts.contains("a1"));
  EXPECT_TRUE(state.accounts.contains("a2"));  // undecodable value: kept as it was
  EXPECT_EQ(state.accounts.at("a2").amount, 3u);
}

TEST(StoreSideUpdates, TouchedEvmAddressesOncePerAddressInFirstOrder) {
  EvmAddress a{};
  a[19] = 0xab;
  EvmAddress b{};
  b[0] = 0x01;
  evm_change::Account account_change;
  account_change.address = b;
  std::vector<EvmStateChange> changes = {evm_change::Storage{a, {}, {}}, account_change, evm_change::Destroyed{a}};
  EXPECT_EQ(touched_evm_addresses(changes),
            (std::vector<std::string>{"0x00000000000000000000000000000000000000ab",
                                      "0x0100000000000000000000000000000000000000"}));
}

TEST(BufferedRetry, TwoRetriesStartOneTaskAndTheFlagClearsAfterAFailedRun) {
  boost::asio::io_context io;
  runtime::TaskGroup tasks(io.get_executor(), 8);
  auto services = std::make_shared<BlockStoreServices>();
  services->tasks = &tasks;
  services->retry_delay = runtime::Duration::zero();
  services->database = nullptr;
  BUFFERED_RUN_ACTIVE = false;
  // A run without a database fails at its first scan; the flag must not stay set.
  services->chain = std::make_shared<ChainLock>();
  auto failing = std::shared_ptr<const BlockStoreServices>(services);
  EXPECT_FALSE(BUFFERED_TASK_ACTIVE.load());
  retry_process_buffered(failing, "h");
  EXPECT_TRUE(BUFFERED_RUN_ACTIVE.load());
  retry_process_buffered(failing, "h");
  EXPECT_EQ(tasks.size(), 1u);
  io.run();
  EXPECT_FALSE(BUFFERED_RUN_ACTIVE.load());
}

}  // namespace
}  // namespace velta::blockchain
