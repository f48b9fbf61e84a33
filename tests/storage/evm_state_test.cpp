// EVM state in the main database: reads of accounts, remainders, nonces, code and slots; the
// batch writer of committed changes; the block and transaction log records.
#include "storage/evm_state.hpp"

#include <gtest/gtest.h>

#include "account/account_data.hpp"
#include "codec/compact.hpp"
#include "crypto/hash.hpp"
#include "storage/commit_batch.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/captured_log.hpp"

namespace velta::storage {
namespace {

using testing::TempDir;

class EvmStateFixture : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Store> db;
  evm::Address addr{};

  void SetUp() override {
    auto opened = Store::open(dir.sub("db"), MAIN_COLUMN_FAMILIES);
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
    addr.fill(0xab);
  }
  void put(std::string_view family, BytesRef key, BytesRef value) {
    WriteBatch b;
    b.put(db->cf(family), key, value);
    ASSERT_TRUE(db->write(b));
  }
  void apply(const std::vector<blockchain::EvmStateChange>& changes) {
    WriteBatch b;
    write_evm_changes(*db, b, changes);
    ASSERT_TRUE(db->write(b));
  }
  std::optional<Bytes> get(std::string_view family, BytesRef key) { return *db->get(db->cf(family), key); }
  std::string key() const { return evm_address_key(addr); }
};

Bytes account_row(u128 tessel, std::optional<Bytes> field = std::nullopt) {
  return *encode_account_data(account::AccountData{tessel, std::move(field)});
}

TEST_F(EvmStateFixture, ReadsCombineTesselRemainderNonceAndCode) {
  EvmStateBackend backend(db);
  EXPECT_FALSE(backend.account(addr));
  put(EVM_META_CF, "rem:" + key(), Bytes{0, 0, 0, 0, 0, 0, 0, 5});
  auto five_wei = backend.account(addr);
  ASSERT_TRUE(five_wei);
  EXPECT_EQ(five_wei->balance, evm::Word(5));
  EXPECT_EQ(five_wei->code_hash, evm::kEmptyCodeHash);
  put(ACCOUNTS_CF, key(), account_row(3));
  put(EVM_META_CF, "rem:" + key(), Bytes(8, 0));
  EXPECT_EQ(backend.account(addr)->balance, evm::Word(3'000'000'000ULL));
  // An older little-endian nonce is read as such and left as stored.
  put(EVM_NONCES_CF, key(), Bytes{7, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(backend.account(addr)->nonce, 7u);
  EXPECT_EQ(get(EVM_NONCES_CF, key()), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
  put(EVM_NONCES_CF, key(), Bytes{0, 0, 0, 0, 0, 0, 0, 5});
  EXPECT_EQ(backend.account(addr)->nonce, 5u);
  // Slots: 32 bytes big-endian; any other length reads as zero.
  evm::Word slot(9);
  Bytes skey(addr.begin(), addr.end());
  auto sb = slot.to_be32();
  skey.insert(skey.end(), sb.begin(), sb.end());
  put(EVM_STORAGE_CF, skey, Bytes(31, 1));
  EXPECT_EQ(backend.storage(addr, slot), evm::Word{});
  EXPECT_FALSE(backend.has_storage(addr));
  Bytes value(32, 0);
  value[31] = 2;
  put(EVM_STORAGE_CF, skey, value);
  EXPECT_EQ(backend.storage(addr, slot), evm::Word(2));
  EXPECT_TRUE(backend.has_storage(addr));
}

TEST_F(EvmStateFixture, WritesSplitWeiIntoTesselAndRemainder) {
  put(ACCOUNTS_CF, key(), account_row(77, Bytes{1, 2, 3}));
  blockchain::evm_change::Account a;
  a.address = addr;
  a.balance = evm::Word(1'500'000'001ULL).to_be32();
  a.nonce = 4;
  Bytes code{0x60, 0x00};
  a.code_hash = crypto::keccak256(code);
  a.code = code;
  blockchain::evm_change::Storage s{addr, evm::Word(1).to_be32(), evm::Word{}.to_be32()};
  apply({a, s});
  auto row = codec::compact_decode<account::AccountData>(*get(ACCOUNTS_CF, key()));
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->balance == 1);
  EXPECT_EQ(row->storage, (Bytes{1, 2, 3}));
  EXPECT_EQ(get(EVM_META_CF, "rem:" + key()), (Bytes{0, 0, 0, 0, 0x1d, 0xcd, 0x65, 0x01}));
  EXPECT_EQ(get(EVM_NONCES_CF, key()), (Bytes{0, 0, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(get(EVM_CODE_CF, a.code_hash), code);
  EXPECT_EQ(get(EVM_META_CF, "ch:" + key()), Bytes(a.code_hash.begin(), a.code_hash.end()));
  Bytes skey(addr.begin(), addr.end());
  auto one = evm::Word(1).to_be32();
  skey.insert(skey.end(), one.begin(), one.end());
  EXPECT_EQ(get(EVM_STORAGE_CF, skey), Bytes(32, 0)) << "a zero slot is written, not deleted";
  EvmStateBackend backend(db);
  auto info = backend.account(addr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->balance, evm::Word(1'500'000'001ULL));
  EXPECT_EQ(info->nonce, 4u);
  EXPECT_EQ(backend.code(addr, info->code_hash), code);

  // A balance past 2^128 tessel is refused; nonce still written.
  test_support::CapturedLog log;
  blockchain::evm_change::Account huge = a;
  huge.balance = evm::mul(evm::Word(0, 0, 1, 0), evm::Word(kWeiPerTessel)).to_be32();
  huge.nonce = 9;
  huge.code.reset();
  apply({huge});
  EXPECT_EQ(log.count("wei balance too large to fit native tessel"), 1u);
  EXPECT_TRUE(codec::compact_decode<account::AccountData>(*get(ACCOUNTS_CF, key()))->balance == 1);
  EXPECT_EQ(backend.account(addr)->nonce, 9u);

  // Destroyed: balance 0 with the field kept, remainder 0, nonce and code hash gone; slots and
  // code stay; the address then reads as absent.
  apply({blockchain::evm_change::Destroyed{addr}});
  row = codec::compact_decode<account::AccountData>(*get(ACCOUNTS_CF, key()));
  EXPECT_TRUE(row->balance == 0);
  EXPECT_EQ(row->storage, (Bytes{1, 2, 3}));
  EXPECT_EQ(get(EVM_META_CF, "rem:" + key()), Bytes(8, 0));
  EXPECT_FALSE(get(EVM_NONCES_CF, key()));
  EXPECT_FALSE(get(EVM_META_CF, "ch:" + key()));
  EXPECT_EQ(get(EVM_CODE_CF, a.code_hash), code);
  EXPECT_TRUE(get(EVM_STORAGE_CF, skey));
  EXPECT_FALSE(backend.account(addr));
}

TEST_F(EvmStateFixture, LogsByBlockAndByTransaction) {
  auto log_of = [](std::string tx, std::uint64_t index, std::uint64_t block) {
    StoredEvmLog l;
    l.address.fill(1);
    l.topics = {std::array<std::uint8_t, 32>{}};
    l.data = {9};
    l.tx_hash = std::move(tx);
    l.log_index = index;
    l.block_number = block;
    l.block_hash = "hash";
    return l;
  };
  std::vector<StoredEvmLog> logs = {log_of("0xa", 0, 5), log_of("0xb", 1, 6), log_of("0xa", 2, 5)};
  WriteBatch b;
  persist_evm_logs(*db, b, {});
  EXPECT_TRUE(b.empty());
  persist_evm_logs(*db, b, logs);
  EXPECT_EQ(b.count(), 3u);
  ASSERT_TRUE(db->write(b));
  auto all = decode_evm_log_list(*get(EVM_LOGS_CF, evm_logs_block_key(5)));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, logs) << "every log under the first log's block number";
  EXPECT_FALSE(get(EVM_LOGS_CF, evm_logs_block_key(6)));
  auto a = decode_evm_log_list(*get(EVM_LOGS_CF, evm_logs_tx_key("0xa")));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<StoredEvmLog>{logs[0], logs[2]}));
  EXPECT_EQ(evm_logs_tx_key("0xa"), (Bytes{'t', ':', '0', 'x', 'a'}));
  EXPECT_EQ(evm_logs_block_key(258), (Bytes{'b', ':', 0, 0, 0, 0, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace velta::storage
