#include "transaction/key_params.hpp"

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "transaction/canonical.hpp"
#include "util/base58.hpp"

namespace velta::transaction {
namespace {

std::string b58(const Bytes& bytes) { return util::base58_encode(ByteView(bytes.data(), bytes.size())); }

std::string valid_key_text() {
  const auto kp = crypto::ed25519_generate();
  return util::base58_encode(ByteView(kp.public_key.data(), kp.public_key.size()));
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

TEST(KeyParams, PubkeyTexts) {
  std::string with_zero = valid_key_text();
  with_zero[5] = '0';
  Bytes off_curve(32, 0);
  off_curve[0] = 2;  // y = 2 has no curve point
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "Pubkey must be 32 bytes, got 0"},
      {with_zero, "Invalid base58 pubkey: provided string contained invalid character '0' at byte 5"},
      {" " + valid_key_text(), "Invalid base58 pubkey: provided string contained invalid character ' ' at byte 0"},
      {"abcO", "Invalid base58 pubkey: provided string contained invalid character 'O' at byte 3"},
      {"abI", "Invalid base58 pubkey: provided string contained invalid character 'I' at byte 2"},
      {"l", "Invalid base58 pubkey: provided string contained invalid character 'l' at byte 0"},
      {"ab\xc3\xa9", "Invalid base58 pubkey: provided string contained non-ascii character starting at byte 2"},
      {b58(Bytes(31, 7)), "Pubkey must be 32 bytes, got 31"},
      {b58(Bytes(33, 7)), "Pubkey must be 32 bytes, got 33"},
      {b58(off_curve), "Invalid ed25519 pubkey: signature error: Cannot decompress Edwards point"},
      {valid_key_text(), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_pubkey_param(c.text)), c.error) << c.text;
  const std::string spaced = valid_key_text() + " ";
  EXPECT_EQ(error_of(parse_pubkey_param(spaced)),
            "Invalid base58 pubkey: provided string contained invalid character ' ' at byte " +
                std::to_string(spaced.size() - 1));
}

TEST(KeyParams, LongTextsAreMeasuredNotDecoded) {
  // The longest texts of 32 and 64 bytes are the bounds.
  EXPECT_EQ(b58(Bytes(32, 0xff)).size(), kPubkeyBase58MaxText);
  EXPECT_EQ(b58(Bytes(64, 0xff)).size(), kSignatureBase58MaxText);
  // A longer text gets the length message with its decoded length, found without decoding
  // (a 2 MiB text would take minutes to decode).
  EXPECT_EQ(error_of(parse_pubkey_param(b58(Bytes(40, 0xff)))), "Pubkey must be 32 bytes, got 40");
  const std::string huge(2 * 1024 * 1024, '2');
  auto size = util::base58_decoded_size(huge);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(error_of(parse_pubkey_param(huge)), "Pubkey must be 32 bytes, got " + std::to_string(*size));
  EXPECT_EQ(error_of(parse_signature_param(huge)), "Signature must be 64 bytes, got " + std::to_string(*size));
}

TEST(KeyParams, SignatureTexts) {
  Bytes low(64, 9);
  low[63] = 0x1f;
  Bytes high = low;
  high[63] = 0x20;
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {b58(low), "ok"},
      {b58(high), "Invalid ed25519 signature: signature error"},
      {b58(Bytes(65, 1)), "Signature must be 64 bytes, got 65"},
      {"", "Signature must be 64 bytes, got 0"},
      {"12340", "Invalid base58 signature: provided string contained invalid character '0' at byte 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_signature_param(c.text)), c.error) << c.text;
}

OnboardingFields onboarding_fields() {
  OnboardingFields f;
  f.from = "sender";
  f.to = "validator";
  f.amount = 5000;
  f.transaction_type = TransactionType::StakeDelegate;
  f.recent_blockhash = std::string(64, 'a');
  f.signature = "sig-1";
  f.fee = 5000;
  f.timestamp = 1700000000;
  f.last_valid_slot = 2048;
  return f;
}

TEST(KeyParams, BlockhashTexts) {
  struct Case {
    std::string blockhash;
    std::string error;
  };
  const Case cases[] = {
      {"0x" + std::string(62, 'a'), "Invalid recent_blockhash hex: Invalid character 'x' at position 1"},
      {std::string(63, 'z'), "Invalid recent_blockhash hex: Odd number of digits"},
      {std::string(62, 'a'), "recent_blockhash must be 32 bytes, got 31"},
      {"ab" + std::string(61, 'g') + "a", "Invalid recent_blockhash hex: Invalid character 'g' at position 2"},
      {std::string(64, 'A'), "ok"},
  };
  for (const auto& c : cases) {
    OnboardingFields f = onboarding_fields();
    f.recent_blockhash = c.blockhash;
    EXPECT_EQ(error_of(build_onboarding_transaction(f)), c.error) << c.blockhash;
  }
}

TEST(KeyParams, OnboardingTransactionAndItsHash) {
  const auto tx = build_onboarding_transaction(onboarding_fields());
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->public_key, "sender");
  EXPECT_EQ(tx->origin, TxOrigin::Local);
  EXPECT_EQ(tx->recent_blockhash[0], 0xaa);
  EXPECT_EQ(tx->tx_hash, canonical_tx_hash(*tx));
  EXPECT_EQ(tx->tx_hash.size(), 64u);
  EXPECT_EQ(build_onboarding_transaction(onboarding_fields())->tx_hash, tx->tx_hash);

  using Change = void (*)(OnboardingFields&);
  const Change changes[] = {[](OnboardingFields& f) { f.fee += 1; }, [](OnboardingFields& f) { f.timestamp += 1; },
                            [](OnboardingFields& f) { f.last_valid_slot += 1; },
                            [](OnboardingFields& f) { f.amount += 1; }};
  for (Change change : changes) {
    OnboardingFields f = onboarding_fields();
    change(f);
    EXPECT_NE(build_onboarding_transaction(f)->tx_hash, tx->tx_hash);
  }
  OnboardingFields resigned = onboarding_fields();
  resigned.signature = "another-signature";
  EXPECT_EQ(build_onboarding_transaction(resigned)->tx_hash, tx->tx_hash);
}

}  // namespace
}  // namespace velta::transaction
