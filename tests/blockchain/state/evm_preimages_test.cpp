// Capture of EVM pre-images: one entry per account or slot, lengths, and read failures.
#include <gtest/gtest.h>

#include "blockchain/state/evm_preimages.hpp"
#include "store_support.hpp"

namespace velta::blockchain::test {
namespace {

EvmAddress address(std::uint8_t tag) {
  EvmAddress a{};
  a[19] = tag;
  return a;
}

evm_change::Account account_change(std::uint8_t tag) {
  evm_change::Account a;
  a.address = address(tag);
  return a;
}

evm_change::Storage storage_change(std::uint8_t tag, std::uint8_t slot, std::uint8_t value) {
  evm_change::Storage s;
  s.address = address(tag);
  s.slot[31] = slot;
  s.value[31] = value;
  return s;
}

TEST(EvmPreimages, FirstChangeOfAnAccountOrSlotIsTheOnlyEntry) {
  StoreFixture s;
  auto& db = *s.store;
  std::string key = evm_account_key(address(1));
  EXPECT_EQ(key, "0x0000000000000000000000000000000000000001");
  std::string slot_key(19, '\0');
  slot_key += '\1';
  slot_key += std::string(31, '\0') + '\5';
  ASSERT_TRUE(db.put(db.cf(storage::EVM_STORAGE_CF), slot_key, std::string(31, '\0') + '\7'));
  ASSERT_TRUE(db.put(db.cf(storage::EVM_NONCES_CF), key, std::string(4, '\1')));  // wrong length: none
  ASSERT_TRUE(db.put(db.cf(storage::EVM_META_CF), "rem:" + key, std::string(8, '\2')));
  ASSERT_TRUE(db.put(db.cf(storage::ACCOUNTS_CF), key, std::string("abc")));

  std::vector<EvmStateChange> changes{storage_change(1, 5, 1), storage_change(1, 5, 2), account_change(1),
                                      storage_change(1, 5, 3), evm_change::Destroyed{address(1)},
                                      storage_change(2, 9, 1)};
  auto captured = capture_evm_preimages(db, changes);
  ASSERT_TRUE(captured.has_value());
  ASSERT_EQ(captured->storage_preimages.size(), 2u);
  EXPECT_EQ(captured->storage_preimages[0].value[31], 7);
  EXPECT_EQ(captured->storage_preimages[1].value, Hash32{});  // never stored: zero
  ASSERT_EQ(captured->account_preimages.size(), 1u);
  EXPECT_EQ(captured->account_preimages[0].record, Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(captured->account_preimages[0].rem, (std::array<std::uint8_t, 8>{2, 2, 2, 2, 2, 2, 2, 2}));
  ASSERT_EQ(captured->nonce_preimages.size(), 1u);
  EXPECT_EQ(captured->nonce_preimages[0].nonce, std::nullopt);
  ASSERT_EQ(captured->code_hash_preimages.size(), 1u);
  EXPECT_EQ(captured->code_hash_preimages[0].code_hash, std::nullopt);
}

TEST(EvmPreimages, AReadErrorFailsTheCapture) {
  PreimageReader failing = [](std::string_view family, storage::BytesRef) -> Result<std::optional<Bytes>> {
    if (family == storage::EVM_NONCES_CF) return Err("IO error: disk");
    return std::optional<Bytes>();
  };
  std::vector<EvmStateChange> changes{account_change(3)};
  auto captured = capture_evm_preimages(failing, changes);
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(captured.error(),
            "EVM pre-image read failed for 0x0000000000000000000000000000000000000003: IO error: disk");
}

}  // namespace
}  // namespace velta::blockchain::test
