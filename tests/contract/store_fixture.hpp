#pragma once
// A fixture with a small RocksDB store in a fresh temporary folder that holds one contract
// family, or not.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "storage/store.hpp"
#include "testing/temp_dir.hpp"

namespace velta::contract::test {

class FamilyStoreTest : public ::testing::Test {
 protected:
  explicit FamilyStoreTest(std::string_view family) : family_(family) {}

  // A store holding the family, or (with_family false) a second one without it.
  std::shared_ptr<storage::Store> open(bool with_family) {
    std::vector<std::string_view> families{"default"};
    if (with_family) families.push_back(family_);
    auto store = storage::Store::open((dir_ / (with_family ? "with" : "without")).string(), families);
    EXPECT_TRUE(store) << store.error();
    return *store;
  }
  void put(storage::Store& db, std::string_view key, const Bytes& value) {
    ASSERT_TRUE(db.put(db.cf(family_), key, value));
  }

  std::string_view family_;
  test_support::TempDir dir_{"velta-contract"};
};

}  // namespace velta::contract::test
