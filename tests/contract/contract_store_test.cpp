#include "contract/storage/contract_store.hpp"

#include <gtest/gtest.h>

#include "contract/store_fixture.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::contract {
namespace {

Contract contract_of(std::string address, Bytes code) {
  return Contract{std::move(address), "deployer", std::move(code), "main", 7, 1, false, std::nullopt};
}

class ContractStoreTest : public test::FamilyStoreTest {
 protected:
  ContractStoreTest() : FamilyStoreTest("contracts") {}
  template <class T>
  T run(runtime::Task<T> task) {
    return runtime::run_to_completion(std::move(task));
  }
};

TEST_F(ContractStoreTest, CacheFirstThenDatabaseWithoutCaching) {
  auto db = open(true);
  auto store = open_contract_storage(db);
  test_support::CapturedLog log("info");

  run(store_contract(*store, contract_of("cached", {1, 2})));
  run(store_contract(*store, contract_of("cached", {3})));  // the later store wins
  EXPECT_EQ(run(load_contract(*store, "cached")), Bytes{3});
  EXPECT_TRUE(log.contains("Contract cached found in in-memory cache."));

  put(*db, "stored", *codec::compact_encode(contract_of("stored", {9, 9})));
  EXPECT_EQ(run(load_contract(*store, "stored")), (Bytes{9, 9}));
  EXPECT_TRUE(log.contains("Successfully deserialized Contract struct for stored."));
  EXPECT_FALSE(run(store->cache().read())->contains("stored"));
  EXPECT_EQ(*run(read_contract_code(db, "stored")), (Bytes{9, 9}));

  EXPECT_FALSE(run(load_contract(*store, "absent")));
  EXPECT_TRUE(log.contains("Contract absent NOT found in RocksDB."));
  EXPECT_EQ(run(read_contract_code(db, "absent")).error(), "Contract WASM not found");
}

TEST_F(ContractStoreTest, RawBytesAreTheCodeWithAWarning) {
  auto db = open(true);
  auto store = open_contract_storage(db);
  const Bytes wasm{0x00, 0x61, 0x73, 0x6D, 0x01};
  put(*db, "raw", wasm);
  test_support::CapturedLog log("info");
  EXPECT_EQ(run(load_contract(*store, "raw")), wasm);
  EXPECT_TRUE(log.has("Failed to deserialize Contract struct for raw: ", util::log::Level::warn));
  EXPECT_EQ(*run(read_contract_code(db, "raw")), wasm);
  EXPECT_TRUE(log.has("Could not deserialize as Contract struct, falling back to raw bytes for 'raw': ",
                      util::log::Level::warn));
}

TEST(ContractRecord, StrictDecodeIgnoresTrailingBytes) {
  const Contract c = contract_of("addr", {1, 2, 3});
  Bytes bytes = *codec::compact_encode(c);
  EXPECT_EQ(bytes.size(), 46u + 4 + 8 + 3 + 4);
  bytes.push_back(0xFF);
  EXPECT_EQ(*decode_contract(bytes), c);
  bytes.pop_back();
  Bytes bad_flag = bytes;
  bad_flag[bad_flag.size() - 2] = 2;  // extra_flag
  EXPECT_FALSE(decode_contract(bad_flag));
  Bytes bad_tag = bytes;
  bad_tag.back() = 2;  // extra_text's option tag
  EXPECT_FALSE(decode_contract(bad_tag));
  EXPECT_FALSE(decode_contract(ByteView(bytes).first(bytes.size() - 1)));
}

TEST_F(ContractStoreTest, MissingFamily) {
  auto db = open(false);
  auto store = open_contract_storage(db);
  test_support::CapturedLog log("info");
  EXPECT_FALSE(run(load_contract(*store, "x")));
  EXPECT_TRUE(log.has("CRITICAL: CF 'contracts' not found when getting contract x from DB!", util::log::Level::error));
  EXPECT_EQ(run(read_contract_code(db, "x")).error(), "missing CF 'contracts'");
}

}  // namespace
}  // namespace velta::contract
