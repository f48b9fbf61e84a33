#include "account/total_supply.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "node/config_cache.hpp"
#include "support.hpp"

namespace velta::account {
namespace {

namespace fs = std::filesystem;

class TotalSupplyTest : public test::AccountStoreTest {
 protected:
  const fs::path accounts_dir_ = "data/validator_default/accounts";
  std::string slot_file() {
    std::ifstream in(accounts_dir_ / "latest_slot.txt");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void set_slot_file(const std::string& text) {
    fs::create_directories(accounts_dir_);
    std::ofstream(accounts_dir_ / "latest_slot.txt") << text;
  }
};

TEST_F(TotalSupplyTest, SupplyAddsEveryBalanceAndRefusesWhatItCannotAdd) {
  EXPECT_EQ(*calculate_total_supply(store()), u128{0});
  put_account("a", {5, std::nullopt});
  put_account("b", {7, Bytes{1}});
  EXPECT_EQ(*calculate_total_supply(store()), u128{12});

  put_account("max", {kU128Max, std::nullopt});
  EXPECT_EQ(calculate_total_supply(store()).error().message, "Total supply exceeds the 128-bit range");

  put_raw("max", Bytes(10, 0));
  EXPECT_EQ(calculate_total_supply(store()).error().message, "Failed to deserialize AccountData from ACCOUNTS_CF");
}

TEST_F(TotalSupplyTest, LatestSlotComesFromTheDirectoriesAndTheFile) {
  EXPECT_EQ(latest_slot_path(node::NodeConfig{}), "./data/validator_default/accounts/latest_slot.txt");
  EXPECT_EQ(read_latest_slot().error().message, "Failed to read accounts directory");

  fs::create_directories(accounts_dir_);
  EXPECT_EQ(*read_latest_slot(), 0u);
  EXPECT_EQ(slot_file(), "0");

  const struct {
    const char* file;
    std::uint64_t expected;
  } no_dirs[] = {{" +42 ", 42}, {"-1", 0}};
  for (const auto& c : no_dirs) {
    set_slot_file(c.file);
    EXPECT_EQ(*read_latest_slot(), c.expected) << c.file;
  }

  for (const char* d : {"slot_10", "slot_200", "slot_x", "slot_"}) fs::create_directories(accounts_dir_ / d);
  std::ofstream(accounts_dir_ / "other") << "x";
  const struct {
    const char* file;
    std::uint64_t expected;
  } with_dirs[] = {{"150\n", 200}, {"500", 500}};
  for (const auto& c : with_dirs) {
    set_slot_file(c.file);
    EXPECT_EQ(*read_latest_slot(), c.expected) << c.file;
    EXPECT_EQ(slot_file(), std::to_string(c.expected));
  }
}

TEST_F(TotalSupplyTest, WriteLatestSlotReplacesAnyValueAndCreatesTheDirectory) {
  ASSERT_TRUE(write_latest_slot(9));
  EXPECT_EQ(slot_file(), "9\n");
  ASSERT_TRUE(write_latest_slot(7));
  EXPECT_EQ(slot_file(), "7\n");
}

}  // namespace
}  // namespace velta::account
