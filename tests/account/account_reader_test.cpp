#include <gtest/gtest.h>

#include "account/account_entry.hpp"
#include "account/account_reader.hpp"
#include "account/account_save.hpp"
#include "crypto/blake3.hpp"
#include "support.hpp"

namespace velta::account {
namespace {

using test::AccountStoreTest;
using test::balance_of;

class ReaderTest : public AccountStoreTest {
 protected:
  Result<AccountRaw> read(const std::string& key) { return run(read_account_from_appendvec(key, 3, db_)); }
  AppendVecHandle slot_file() { return *run(get_slot_appendvec(3)); }
};

TEST_F(ReaderTest, CachedEntryAnswersWithoutItsStorage) {
  ACCOUNTS().insert("a", make_account_entry(balance_of(5, Bytes{1})));
  EXPECT_EQ(*read("a"), (AccountRaw{5, "a", std::nullopt}));
}

TEST_F(ReaderTest, DatabaseRecordIsReturnedAndCachedWhole) {
  put_account("b", balance_of(6, Bytes{2}));
  EXPECT_EQ(*read("b"), (AccountRaw{6, "b", std::nullopt}));
  EXPECT_EQ(*ACCOUNTS().get("b")->try_read().value(), balance_of(6, Bytes{2}));
  put_raw("bad", Bytes(3, 0));
  EXPECT_FALSE(read("bad"));
  EXPECT_FALSE(ACCOUNTS().contains("bad"));
}

TEST_F(ReaderTest, UnknownKeyReadsZeroAndCreatesNothing) {
  EXPECT_EQ(*read("nobody"), (AccountRaw{0, "nobody", std::nullopt}));
  EXPECT_FALSE(ACCOUNTS().contains("nobody"));
  EXPECT_FALSE(std::filesystem::exists("data/validator_default/accounts/slot_3"));
}

TEST_F(ReaderTest, FileEntryIsCheckedDecodedAndCachedUnderTheRequestedKey) {
  ASSERT_TRUE(slot_file()->append("c", *encode_account_entry(AccountRaw{8, "other", Bytes{4}})));
  EXPECT_EQ(*read("c"), (AccountRaw{8, "other", Bytes{4}}));
  EXPECT_EQ(*ACCOUNTS().get("c")->try_read().value(), balance_of(8, Bytes{4}));
}

TEST_F(ReaderTest, FileEntryChecksumTable) {
  const Bytes good = *encode_account_entry(AccountRaw{8, "d", std::nullopt});
  const Hash32 digest_of_nothing = crypto::blake3(ByteView{});
  struct Case {
    std::string name;
    Bytes data;
    std::string error;
  };
  Bytes flipped_payload = good;
  flipped_payload[0] ^= 1;
  Bytes flipped_digest = good;
  flipped_digest.back() ^= 1;
  const Case cases[] = {
      {"payload", flipped_payload, "Checksum verification failed for d"},
      {"digest", flipped_digest, "Checksum verification failed for d"},
      {"short", Bytes(31, 0), "Checksum verification failed for d"},
      {"empty-payload", Bytes(digest_of_nothing.begin(), digest_of_nothing.end()), "Deserialization error in AppendVec for d"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(slot_file()->append("d", c.data));
    auto result = read("d");
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(ACCOUNTS().contains("d"));
  }
}

TEST_F(ReaderTest, SavedAccountReadsBackFromTheFileAlone) {
  EXPECT_FALSE(run(save_account_via(nullptr, "e", 41, Bytes{7, 7}, 3, db_)));  // no writer: file and memory only
  ACCOUNTS().clear();
  EXPECT_FALSE(stored("e"));
  EXPECT_EQ(*read("e"), (AccountRaw{41, "e", Bytes{7, 7}}));
}

}  // namespace
}  // namespace velta::account
