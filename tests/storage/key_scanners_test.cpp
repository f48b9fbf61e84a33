#include "storage/key_scanners.hpp"

#include <gtest/gtest.h>

#include "storage/keys.hpp"

namespace velta::storage {
namespace {

Bytes scan_text_key(std::string_view text) { return Bytes(text.begin(), text.end()); }
Bytes scan_be8_key(std::uint64_t n) {
  const auto a = be8(n);
  return Bytes(a.begin(), a.end());
}

// Keys in the given order; with `fail_after`, the iteration stops on an error after that many.
class ListIterator final : public KeyIterator {
 public:
  explicit ListIterator(std::vector<Bytes> keys, std::optional<std::size_t> fail_after = std::nullopt)
      : keys_(std::move(keys)), fail_after_(fail_after) {}
  void seek_to_first() override { at_ = 0; }
  bool valid() const override { return at_ < keys_.size() && (!fail_after_ || at_ < *fail_after_); }
  void next() override { ++at_; }
  ByteView key() const override { return keys_[at_]; }
  Status status() const override {
    if (fail_after_ && at_ >= *fail_after_ && at_ < keys_.size()) return Err(std::string("Corruption: bad block"));
    return Status{};
  }

 private:
  std::vector<Bytes> keys_;
  std::optional<std::size_t> fail_after_;
  std::size_t at_ = 0;
};

TEST(KeyScanners, BlockRecordKeyRule) {
  const struct {
    Bytes key;
    std::optional<std::uint64_t> index;
  } cases[] = {
      {scan_text_key("block_420"), 420},   {scan_text_key("42"), 42},       {scan_text_key("+42"), 42},
      // Eight bytes are always a big-endian index, text or not.
      {scan_text_key("block_42"), 0x626c6f636b5f3432},
      {scan_be8_key(42), 42},            {scan_text_key("block_"), {}},   {scan_text_key("-42"), {}},
      {scan_text_key("block_4xy"), {}},     {scan_text_key("latest_block_index"), {}},
      {scan_text_key("latest_block"), {}}, {scan_text_key("+"), {}},        {scan_text_key("18446744073709551616"), {}},
      {Bytes{0xff, 0xfe}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_block_key(c.key), c.index) << as_text(c.key);
  }
}

TEST(KeyScanners, BlockKeysAndLatestBlockOnly) {
  ListIterator it({scan_text_key("block_5"), scan_be8_key(1), scan_be8_key(6), scan_text_key("foreign"), scan_text_key("latest_block"),
                   scan_text_key("latest_block_hash"), scan_text_key("latest_block_index")});
  auto keys = scan_block_record_keys(it, kScanOldBlockRecords);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::vector<Bytes>{scan_text_key("block_5"), scan_be8_key(1), scan_be8_key(6), scan_text_key("latest_block")}));
}

TEST(KeyScanners, AncestryPrefixes) {
  ListIterator it({scan_text_key("snapshot_ancestry_tx:v1:"), scan_text_key("snapshot_ancestry_tx:v1:abc"),
                   scan_text_key("snapshot_permanent_tx:v1:"), scan_text_key("snapshot_ancestry_tx:v2:abc"),
                   scan_text_key("snapshot_ancestry_tx:v1"), scan_text_key("snapshot_permanent_tx:v1x")});
  auto keys = scan_ancestry_metadata_keys(it);
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(*keys, (std::vector<Bytes>{scan_text_key("snapshot_ancestry_tx:v1:"), scan_text_key("snapshot_ancestry_tx:v1:abc"),
                                       scan_text_key("snapshot_permanent_tx:v1:")}));
}

TEST(KeyScanners, EmptyFamilyAndIteratorError) {
  ListIterator empty({});
  EXPECT_EQ(scan_all_keys(empty, kScanStakeAccounts).value(), std::vector<Bytes>{});

  const struct {
    std::string context;
    std::string expected;
  } cases[] = {
      {std::string(kScanStakeAccounts), "failed to scan stake accounts: Corruption: bad block"},
      {evm_scan_context("evm_code"), "failed to scan EVM CF evm_code: Corruption: bad block"},
      {transaction_scan_context("transaction_index"),
       "failed to scan transaction_index before restore: Corruption: bad block"},
  };
  for (const auto& c : cases) {
    ListIterator failing({scan_text_key("a"), scan_text_key("b"), scan_text_key("c")}, 2);
    auto keys = scan_all_keys(failing, c.context);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), c.expected);
  }
  ListIterator failing_blocks({scan_be8_key(1), scan_be8_key(2)}, 1);
  EXPECT_EQ(scan_block_record_keys(failing_blocks, kScanLedgerBlocks).error(),
            "failed to scan darid-arozer blocks: Corruption: bad block");
}

}  // namespace
}  // namespace velta::storage
