#include "network/tx_frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/scoped_env.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::network::tx_frames_test {
namespace {

transaction::Transaction numbered_tx(std::size_t i) {
  transaction::Transaction tx;
  tx.from = "sender" + std::to_string(i);
  tx.to = "recipient";
  tx.amount = i + 1;
  tx.signature = "sig" + std::to_string(i);
  return tx;
}

std::vector<transaction::Transaction> txs(std::size_t n) {
  std::vector<transaction::Transaction> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(numbered_tx(i));
  return out;
}

Bytes frame(std::string_view prefix, const std::vector<transaction::Transaction>& list) {
  Bytes out(prefix.begin(), prefix.end());
  auto body = transaction::encode_transaction_list(list);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

const std::string kSizeError = "transaction batch size must be in 1..=2048";

TEST(TxFramesTest, BatchCountMustBeOneTo2048) {
  struct Case {
    std::size_t count;
    bool ok;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{2048, true}, Case{2049, false}}) {
    SCOPED_TRACE(c.count);
    const auto list = txs(c.count);
    for (auto [prefix, decode] : {std::pair{kBatchFramePrefix, &decode_transaction_batch},
                                  std::pair{kForwardedBatchPrefix, &decode_forwarded_batch}}) {
      auto decoded = decode(frame(prefix, list));
      if (c.ok) {
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, list);
      } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), kSizeError);
      }
    }
    auto encoded = encode_forwarded_batch(list);
    if (c.ok) {
      ASSERT_TRUE(encoded);
      EXPECT_EQ(*encoded, frame(kForwardedBatchPrefix, list));
    } else {
      ASSERT_FALSE(encoded);
      EXPECT_EQ(encoded.error(), kSizeError);
    }
  }
}

TEST(TxFramesTest, MalformedFramesGiveTheirTexts) {
  const auto one = txs(1);
  Bytes trailing = frame(kBatchFramePrefix, one);
  trailing.push_back(0);
  const Bytes bare_prefix(kBatchFramePrefix.begin(), kBatchFramePrefix.end());
  const Bytes short_prefix(kBatchFramePrefix.begin(), kBatchFramePrefix.begin() + 3);
  struct Case {
    const char* name;
    Bytes bytes;
    bool forwarded;
    std::string error;
  };
  const Case cases[] = {
      {"BTX1 frame as FBT1", frame(kBatchFramePrefix, one), true, "missing FBT1 forwarded-batch prefix"},
      {"FBT1 frame as BTX1", frame(kForwardedBatchPrefix, one), false, "missing BTX1 transaction-batch prefix"},
      {"three bytes", short_prefix, false, "missing BTX1 transaction-batch prefix"},
      {"trailing byte", trailing, false, "Slice had bytes remaining after deserialization"},
      {"prefix only", bare_prefix, false, "io error: unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = c.forwarded ? decode_forwarded_batch(c.bytes) : decode_transaction_batch(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(TxFramesTest, ForwardedFrameOfOneIsPrefixCountAndRecord) {
  const auto one = txs(1);
  auto encoded = encode_forwarded_batch(one);
  ASSERT_TRUE(encoded);
  auto record = transaction::encode_transaction_record(one[0]);
  Bytes expected = {'F', 'B', 'T', '1', 1, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), record->begin(), record->end());
  EXPECT_EQ(*encoded, expected);
}

TEST(TxFramesTest, AckIsPrefixAndFourLittleEndianCounters) {
  const auto ack = encode_batch_ack({1, 2, 0x01020304, 0xffffffff});
  const std::array<std::uint8_t, 20> expected = {'B', 'T', 'A', '1', 1, 0, 0, 0, 2, 0, 0, 0,
                                                 4,   3,   2,   1,   0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(ack, expected);
  const auto refused = encode_batch_ack(kBatchRefused);
  EXPECT_EQ(refused[12], 1);
  EXPECT_EQ(refused[4] + refused[8] + refused[16], 0);
}

TEST(TxFramesTest, AdmissionWorkersFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::size_t> cases[] = {
      {std::nullopt, 256}, {"+8", 8}, {"8", 8}, {"eight", 256}, {"-1", 256}, {"", 256}, {"0", 0},
      {"99999999999999999999999", 256}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    test_support::ScopedEnv env("VELTA_QUIC_BATCH_ADMISSION_CONCURRENCY", value);
    EXPECT_EQ(batch_admission_workers(), expected);
  }
}

}  // namespace
}  // namespace velta::network::tx_frames_test
