// Wrapper checks of EvmTransfer/EvmContract transactions against the raw EVM transaction
// they carry, and the native bridge form.
#include "tx_fabric/evm_wrapper.hpp"

#include <gtest/gtest.h>

#include "evm/raw_tx.hpp"
#include "evm/tx_signing.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

const std::array<std::uint8_t, 32> kKey = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x46);
  return k;
}();

std::string native_address() { return util::base58_encode(Bytes(32, 7)); }

Bytes bridge_to() {
  Bytes to(20, 0);
  to[16] = 0x77;
  to[17] = 0x89;
  to[19] = 0x01;
  return to;
}

// A wrapper that matches its raw transaction in every checked field.
Transaction wrap(const evm::test::UnsignedTx& t, std::uint64_t chain_id = 7789) {
  Bytes raw = evm::test::sign_legacy(t, chain_id, kKey);
  auto d = evm::decode_raw_evm_transaction(raw);
  Transaction tx;
  tx.transaction_type = TransactionType::EvmTransfer;
  tx.token_op = raw;
  tx.signature = d ? d->hash : "";
  tx.from = d ? d->from : "";
  if (d && d->to) {
    auto native = native_bridge_recipient(*d->to, d->data);
    tx.to = native ? *native : *d->to;
  }
  tx.amount = t.value / 1'000'000'000;
  u128 fee = (t.gas_price * 21'000 + 999'999'999) / 1'000'000'000;
  tx.fee = static_cast<std::uint64_t>(fee);
  return tx;
}

evm::test::UnsignedTx transfer() {
  evm::test::UnsignedTx t;
  t.to = Bytes(20, 0x35);
  t.value = 5'000'000'000;
  return t;
}

TEST(EvmWrapper, ChecksInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    Transaction tx;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"matching transfer", wrap(transfer()), ""});
  {
    Transaction tx = wrap(transfer());
    tx.token_op.reset();
    cases.push_back({"no raw transaction", tx, "EvmTransfer missing raw tx (token_op)"});
  }
  {
    Transaction tx = wrap(transfer());
    tx.token_op = Bytes{0x03};
    cases.push_back({"undecodable", tx, "evm decode: unsupported tx type 0x03"});
  }
  {
    Transaction tx = wrap(transfer());
    std::string upper = tx.signature.substr(2);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    tx.signature = "  0x" + upper + "\n";
    cases.push_back({"hash in upper case with 0x and white space", tx, ""});
    tx.signature = "0X" + upper;
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cases.push_back({"0X prefix", tx, "evm tx-hash mismatch: wrapper signature 0x" + lower +
                                          " != signed raw tx hash " + lower});
  }
  {
    Transaction tx = wrap(transfer());
    std::string recovered = tx.from;
    tx.from = "0x" + std::string(40, '1');
    cases.push_back({"other sender", tx, "evm sender mismatch: recovered " + recovered + " != from " + tx.from});
  }
  {
    Transaction tx = wrap(transfer());
    tx.to = "0x" + std::string(40, '3');
    cases.push_back({"other recipient", tx,
                     "evm recipient mismatch: Some(\"0x" + util::hex_encode(Bytes(20, 0x35)) + "\") != " + tx.to});
  }
  {
    evm::test::UnsignedTx t = transfer();
    t.to.clear();
    Transaction tx = wrap(t);
    tx.to = "somebody";
    cases.push_back({"creation with a to", tx, "evm recipient mismatch: None != somebody"});
  }
  {
    evm::test::UnsignedTx t = transfer();
    t.value = 1;
    cases.push_back({"1 wei", wrap(t), "evm value has unrepresentable sub-tessel precision"});
  }
  {
    Transaction tx = wrap(transfer());
    tx.amount = 4;
    cases.push_back({"other amount", tx, "evm value mismatch: 5 tessel != amount 4"});
  }
  cases.push_back({"chain id 1", wrap(transfer(), 1), "evm chain_id mismatch: 1 != 7789"});
  for (std::uint64_t gas : {20'999ull, 30'000'001ull}) {
    evm::test::UnsignedTx t = transfer();
    t.gas_limit = gas;
    cases.push_back({"gas limit", wrap(t), "evm gas limit " + std::to_string(gas) + " is outside the allowed range"});
  }
  for (std::uint64_t gas : {21'000ull, 30'000'000ull}) {
    evm::test::UnsignedTx t = transfer();
    t.gas_limit = gas;
    cases.push_back({"gas limit at a bound", wrap(t), ""});
  }
  {
    evm::test::UnsignedTx t = transfer();
    t.gas_price = 999'999'999;
    cases.push_back({"below 1 gwei", wrap(t), "evm gas price is below the 1 gwei network minimum"});
  }
  {
    evm::test::UnsignedTx t = transfer();
    t.gas_price = 1'000'000'001;
    Transaction tx = wrap(t);
    EXPECT_EQ(tx.fee, 21'001u);
    cases.push_back({"1 gwei + 1 wei needs fee 21,001", tx, ""});
    tx.fee = 21'000;
    cases.push_back({"fee 21,000 for 1 gwei + 1 wei", tx, "evm fee mismatch: wrapper 21000 != signed gas fee 21001"});
  }
  {
    evm::test::UnsignedTx t = transfer();
    t.to = bridge_to();
    t.data = *encode_native_bridge_data(native_address());
    Transaction tx = wrap(t);
    EXPECT_EQ(tx.to, native_address());
    cases.push_back({"bridge transfer", tx, ""});
    t.data.resize(15);
    Transaction short_data = wrap(t);
    short_data.to = native_address();
    cases.push_back({"15-byte bridge data", short_data,
                     "evm native bridge data invalid: missing VELTA native bridge prefix"});
  }
  for (const auto& c : cases) {
    auto r = verify_evm_wrapper(c.tx);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(EvmWrapper, BridgeForm) {
  std::string addr = native_address();
  auto bytes = encode_native_bridge_data(addr);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 16 + addr.size());
  EXPECT_EQ(decode_native_bridge_data(*bytes).value_or(""), addr);
  EXPECT_EQ(native_bridge_recipient("0x0000000000000000000000000000000077890001", *bytes), addr);
  EXPECT_EQ(native_bridge_recipient("0X0000000000000000000000000000000077890001", *bytes), addr);
  EXPECT_EQ(native_bridge_recipient("0x000000000000000000000000000000007789000100", *bytes), std::nullopt);
  EXPECT_EQ(native_bridge_recipient("0x00000000000000000000000000000000778900AB", *bytes), std::nullopt);
  Bytes lower_prefix = *bytes;
  lower_prefix[0] = 'v';
  EXPECT_EQ(decode_native_bridge_data(lower_prefix).error(), "missing VELTA native bridge prefix");
  EXPECT_EQ(encode_native_bridge_data("").error(),
            "native address must decode to 32 (Ed25519) or 33/65 (secp256k1) bytes, got 0");
  EXPECT_TRUE(encode_native_bridge_data("0OIl").error().starts_with("native address is not valid base58: "));
  EXPECT_TRUE(validate_native_address(util::base58_encode(Bytes(33, 2))));
  EXPECT_TRUE(validate_native_address(util::base58_encode(Bytes(65, 4))));
}

}  // namespace
}  // namespace velta::tx_fabric
