#include <gtest/gtest.h>

#include "account/account_data.hpp"
#include "account/account_entry.hpp"
#include "crypto/blake3.hpp"

namespace velta::account {
namespace {

TEST(AccountRecords, BalanceAboveSixtyFourBitsSurvivesAndEncodesIn17Bytes) {
  const AccountData data{static_cast<u128>(1) << 64, std::nullopt};
  auto encoded = *codec::compact_encode(data);
  ASSERT_EQ(encoded.size(), 17u);
  EXPECT_EQ(encoded[8], 1);
  EXPECT_EQ(encoded[16], 0);
  EXPECT_EQ(*codec::compact_decode<AccountData>(encoded), data);
}

TEST(AccountRecords, AccountRawRefusesEmptyOrCommaLedPublicKeys) {
  struct Case {
    std::string pubkey;
    bool ok;
  };
  for (const Case& c : {Case{"", false}, Case{",abc", false}, Case{"ab,c", true}, Case{"abc", true}}) {
    const AccountRaw raw{5, c.pubkey, Bytes{1, 2}};
    auto decoded = decode_account_raw(*codec::compact_encode(raw));
    EXPECT_EQ(decoded.has_value(), c.ok) << c.pubkey;
    if (c.ok) {
      EXPECT_EQ(*decoded, raw);
    } else {
      EXPECT_EQ(decoded.error(), "Invalid public key");
    }
  }
}

TEST(AccountRecords, EntryDataCarriesTheDigestOfTheEncoding) {
  const AccountRaw raw{7, "key", Bytes(64, 9)};  // encodes to 16 + 11 + 9 + 64 = 100 bytes
  auto data = *encode_account_entry(raw);
  ASSERT_EQ(data.size(), 132u);
  auto payload = verified_entry_payload(data);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), 100u);
  EXPECT_EQ(*decode_account_raw(*payload), raw);
}

TEST(AccountRecords, EntryCheckFailsOnAnyChangedByteAndShortData) {
  const auto data = *encode_account_entry(AccountRaw{7, "key", Bytes{1, 2, 3}});
  for (std::size_t i = 0; i < data.size(); ++i) {
    Bytes flipped = data;
    flipped[i] ^= 0x01;
    EXPECT_FALSE(verified_entry_payload(flipped)) << "byte " << i;
  }
  EXPECT_FALSE(verified_entry_payload(ByteView(data).first(31)));
  EXPECT_FALSE(verified_entry_payload(Bytes{}));

  // 32 bytes that are the digest of nothing: the check passes with an empty payload that
  // then does not decode.
  const Hash32 empty = crypto::blake3(ByteView{});
  auto payload = verified_entry_payload(ByteView(empty));
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->empty());
  EXPECT_FALSE(decode_account_raw(*payload));
}

}  // namespace
}  // namespace velta::account
