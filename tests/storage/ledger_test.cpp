#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <rocksdb/db.h>

#include "storage/keys.hpp"
#include "storage/ledger.hpp"
#include "storage/schema.hpp"
#include "storage/storage_paths.hpp"
#include "test_support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;
using testing::encode;
using testing::make_block;
using testing::TempDir;

std::string test_block_hash(const Block& b) { return "h(" + std::to_string(b.index) + "," + b.previous_hash + ")"; }

CanonicalGenesis canonical() {
  CanonicalGenesis g;
  g.block = make_block(0, "");
  g.block.previous_hash = "genesis-commitment";
  g.block.hash = test_block_hash(g.block);
  g.block_hash = test_block_hash;
  return g;
}

class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.sub("ledger_db"), LEDGER_COLUMN_FAMILIES);
    ASSERT_TRUE(opened) << opened.error();
    ledger_ = *opened;
  }
  ColumnFamily cf(std::string_view name) { return ledger_->cf(name); }
  std::optional<Bytes> get(std::string_view family, BytesRef key) { return *ledger_->get(cf(family), key); }

  TempDir dir_;
  std::shared_ptr<Store> ledger_;
  velta::test_support::ScopedEnv env_{"VELTA_REPAIR_MISSING_GENESIS", std::nullopt};
};

TEST_F(LedgerTest, FreshLedgerIsSeededOnceWithTheCanonicalGenesis) {
  const auto names = ledger_->column_family_names();
  ASSERT_EQ(names.size(), 20u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], LEDGER_COLUMN_FAMILIES[i]);

  const auto g = canonical();
  ASSERT_TRUE(check_ledger_genesis(*ledger_, g));
  EXPECT_EQ(get(BLOCKS_CF, be8(0)), encode(g.block));
  EXPECT_EQ(get(BLOCKS_CF, LATEST_BLOCK_KEY), encode(g.block));

  const auto seq = ledger_->raw().GetLatestSequenceNumber();
  ASSERT_TRUE(check_ledger_genesis(*ledger_, g));
  EXPECT_EQ(ledger_->raw().GetLatestSequenceNumber(), seq);  // nothing written
}

TEST_F(LedgerTest, DifferentBlockZeroIsRefused) {
  const auto g = canonical();
  Block other = g.block;
  other.timestamp = 1;  // one field differs, the recorded hash does not
  ASSERT_TRUE(ledger_->put(cf(BLOCKS_CF), be8(0), encode(other)));
  auto st = check_ledger_genesis(*ledger_, g);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Darid-Arozer genesis block does not match canonical identity " + g.block.hash);

  ASSERT_TRUE(ledger_->put(cf(BLOCKS_CF), be8(0), "garbage"));
  st = check_ledger_genesis(*ledger_, g);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Darid-Arozer genesis block is invalid: ")) << st.error();
}

TEST_F(LedgerTest, DataWithoutBlockZeroIsRefusedUnlessRepairIsAsked) {
  ASSERT_TRUE(ledger_->put(cf("accounts"), "a", "1"));
  for (const char* value : {"on", "2", "y"}) {
    velta::test_support::ScopedEnv env("VELTA_REPAIR_MISSING_GENESIS", value);
    auto st = check_ledger_genesis(*ledger_, canonical());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Darid-Arozer has data in accounts but no canonical block zero; refusing startup");
  }
  ASSERT_TRUE(ledger_->put(cf("default"), "d", "1"));
  auto st = check_ledger_genesis(*ledger_, canonical());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Darid-Arozer has data in default but no canonical block zero; refusing startup");
  EXPECT_FALSE(get(BLOCKS_CF, be8(0)));
}

TEST_F(LedgerTest, RepairReinsertsBlockZeroOnlyAndKeepsTheLatestPointer) {
  const Block tip = make_block(5, "tip");
  ASSERT_TRUE(ledger_->put(cf(BLOCKS_CF), be8(5), encode(tip)));
  ASSERT_TRUE(ledger_->put(cf(BLOCKS_CF), LATEST_BLOCK_KEY, encode(tip)));
  velta::test_support::ScopedEnv env("VELTA_REPAIR_MISSING_GENESIS", " YES ");
  const auto g = canonical();
  ASSERT_TRUE(check_ledger_genesis(*ledger_, g));
  EXPECT_EQ(get(BLOCKS_CF, be8(0)), encode(g.block));
  EXPECT_EQ(get(BLOCKS_CF, LATEST_BLOCK_KEY), encode(tip));
  ASSERT_TRUE(check_ledger_genesis(*ledger_, g));  // verified from now on
}

TEST_F(LedgerTest, ReadLatestBlockFallsBackToHighestEntry) {
  EXPECT_FALSE(*read_latest_block_cf(*ledger_));
  ASSERT_TRUE(ledger_->put(cf(BLOCKS_CF), be8(3), "corrupt"));
  EXPECT_FALSE(*read_latest_block_cf(*ledger_));
  ASSERT_TRUE(ledger_->put(cf(BLOCKS_CF), be8(5), encode(make_block(5, "five"))));
  ASSERT_TRUE(ledger_->put(cf(BLOCKS_CF), be8(9), encode(make_block(9, "nine"))));
  EXPECT_EQ((*read_latest_block_cf(*ledger_))->index, 9u);
  ASSERT_TRUE(ledger_->put(cf(BLOCKS_CF), LATEST_BLOCK_KEY, "corrupt"));
  auto bad = read_latest_block_cf(*ledger_);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to deserialize latest block: "));
}

TEST(LedgerPath, FromThePathSettings) {
  StoragePaths c;
  EXPECT_EQ(ledger_db_path(c), "./data/validator_default/ledger_db");
  c.node_id = "alpha";
  EXPECT_EQ(ledger_db_path(c), "./data/validator_alpha/ledger_db");
  c.data_dir = "/srv/node";
  EXPECT_EQ(ledger_db_path(c), "/srv/node/ledger_db");
  c.ledger_path = "/x/y";
  EXPECT_EQ(ledger_db_path(c), "/x/y");
}

TEST(LedgerDeathTest, ParentDirectoryFailureExits80) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestDir dir("ledger80");
  { std::ofstream(dir.sub("file")) << "x"; }
  EXPECT_EXIT(open_ledger_db(dir.sub("file/sub/ledger_db")), ::testing::ExitedWithCode(80), "");
}

TEST(LedgerDeathTest, OpenFailureExits81) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestDir dir("ledger81");
  const std::string path = dir.sub("ledger_db");
  {
    auto foreign = Store::open(path, std::array<std::string_view, 2>{"default", "foreign"});
    ASSERT_TRUE(foreign);
  }
  EXPECT_EXIT(open_ledger_db(path), ::testing::ExitedWithCode(81), "");
  // Not repaired: the foreign family is still there.
  std::vector<std::string> names;
  ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"default", "foreign"}));
}

// get_ledger_db and ULTRA_LEDGER are process-wide: exercised in a child process.
[[noreturn]] void initialize_twice_and_exit(const std::filesystem::path& dir) {
  if (::chdir(dir.c_str()) != 0) std::_Exit(2);
  int started = 0;
  UltraLedgerSetup setup{canonical(), [&](const std::shared_ptr<DaridArozer>&) { ++started; }, (dir / "snapshots").string()};
  const bool ok = initialize_ultra_ledger(setup).has_value() && initialize_ultra_ledger(setup).has_value();
  auto ledger = get_ledger_db();
  const bool seeded = ledger->get(ledger->cf(BLOCKS_CF), be8(0))->has_value();
  const bool in_place = std::filesystem::is_directory("data/validator_default/ledger_db");
  std::_Exit(ok && seeded && in_place && started == 1 && ULTRA_LEDGER.is_set() ? 0 : 1);
}

TEST(LedgerDeathTest, InitializeTwiceKeepsTheFirstInstance) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestDir dir("ultra");
  EXPECT_EXIT(initialize_twice_and_exit(dir.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velta::storage
