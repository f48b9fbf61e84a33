#include "tx_fabric/recipient_rule.hpp"

#include <gtest/gtest.h>

#include "support.hpp"
#include "tx_fabric/ingress.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::TransactionType;

const std::string kRecipientNotAnAccount =
    "Transfer: recipient must be an account: the base58 text of a 32-byte public key or an EVM address "
    "(\"0x\" and 40 lower-case hexadecimal digits)";
const std::string kRecipientNotLowerCase = "Transfer: EVM recipient must be written \"0x\" and 40 lower-case hexadecimal digits";

transaction::Transaction transfer_to(std::string recipient, TransactionType type = TransactionType::Transfer) {
  transaction::Transaction t = plain_tx("sender");
  t.transaction_type = type;
  t.to = std::move(recipient);
  return t;
}

TEST(RecipientRule, OnlyTheLedgersAccountFormsReceiveTransfers) {
  const std::string hex40 = "00112233445566778899aabbccddeeff00112233";
  const struct {
    const char* name;
    transaction::Transaction tx;
    std::optional<std::string> refusal;
  } cases[] = {
      {"32-byte key in base58", transfer_to(recipient_text()), std::nullopt},
      {"EVM account", transfer_to("0x" + hex40), std::nullopt},
      {"empty", transfer_to(""), kRecipientNotAnAccount},
      {"blank", transfer_to(" "), kRecipientNotAnAccount},
      {"outside the base58 alphabet", transfer_to("0OIl"), kRecipientNotAnAccount},
      {"path", transfer_to("../../etc/passwd"), kRecipientNotAnAccount},
      {"10,000 characters", transfer_to(std::string(10'000, '1')), kRecipientNotAnAccount},
      {"31-byte key", transfer_to(util::base58_encode(std::vector<std::uint8_t>(31, 7))), kRecipientNotAnAccount},
      {"33-byte key", transfer_to(util::base58_encode(std::vector<std::uint8_t>(33, 7))), kRecipientNotAnAccount},
      {"key with a space", transfer_to(recipient_text() + " "), kRecipientNotAnAccount},
      {"39 hex digits", transfer_to("0x" + hex40.substr(1)), kRecipientNotAnAccount},
      {"41 hex digits", transfer_to("0x" + hex40 + "0"), kRecipientNotAnAccount},
      {"no prefix", transfer_to("00" + hex40), kRecipientNotAnAccount},
      {"not hex", transfer_to("0x" + hex40.substr(1) + "g"), kRecipientNotAnAccount},
      {"upper-case digits", transfer_to("0x00112233445566778899AABBCCDDEEFF00112233"), kRecipientNotLowerCase},
      {"upper-case prefix", transfer_to("0X" + hex40), kRecipientNotLowerCase},
      {"delegation keeps its own rule", transfer_to("", TransactionType::StakeDelegate), std::nullopt},
      {"contract call names a contract", transfer_to("contract-1", TransactionType::ContractCall), std::nullopt},
      {"deployment without an address", transfer_to("", TransactionType::ContractDeploy), std::nullopt},
      {"EVM transfer is bound to its raw transaction", transfer_to("", TransactionType::EvmTransfer), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recipient_refusal(c.tx), c.refusal) << c.name;
  }
}

TEST(RecipientRule, FabricAdmissionRefusesOnEveryPath) {
  for (const bool verified : {true, false}) {
    auto f = small_fabric();
    transaction::Transaction bad = signed_transfer(3);
    bad.to = "../../etc/passwd";
    auto admitted = fabric_admit_transaction(*f, bad, kAnchorSlot, verified, false);
    ASSERT_FALSE(admitted) << verified;
    EXPECT_EQ(admitted.error().text, kRecipientNotAnAccount);
    EXPECT_EQ(fabric_pending_total(*f), 0u);
  }
}

}  // namespace
}  // namespace velta::tx_fabric
