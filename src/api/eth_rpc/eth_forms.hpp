#pragma once
// Text forms and JSON objects of the Ethereum view: quantities ("0x" + lower-case hex without
// leading zeros), block hashes (the block number in 64 hex digits), incoming hex (every leading
// lower-case "0x" removed, digits of either case), the synthetic block, transaction, log and
// receipt objects, the parameter parsers and the logs bloom. JSON objects keep their keys in
// ascending byte order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "blockchain/evm_log.hpp"
#include "evm/evm.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::api::eth {

inline constexpr std::uint64_t kWeiPerTessel = 1'000'000'000;
inline constexpr std::uint64_t kEvmCallGasLimit = 30'000'000;
inline constexpr std::uint64_t kIntrinsicGas = 21'000;
inline constexpr std::string_view kEmptyTrieRoot =
    "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421";
inline constexpr std::string_view kEmptyUnclesHash =
    "0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347";

// The text without every leading "0x" (a capital "0X" stays).
std::string_view strip_0x(std::string_view text);
std::string quantity(std::uint64_t v);
std::string quantity(u128 v);
std::string quantity(const evm::Word& v);
// "0x" + 64 lower-case hex digits of `n`.
std::string block_hash_text(std::uint64_t n);
std::string hex_data(ByteView data);  // "0x" + lower-case hex ("0x" when empty)

// Hex digits (an optional leading "+") as an unsigned number; none on an empty rest, a lone
// sign, a bad digit or an overflow. No "0x" handling.
std::optional<std::uint64_t> parse_hex_u64(std::string_view digits);
std::optional<u128> parse_hex_u128(std::string_view digits);
// Hex after strip_0x; none on odd length or a bad digit.
std::optional<Bytes> decode_hex_param(std::string_view text);

// 20 bytes of hex after strip_0x, or none.
std::optional<evm::Address> parse_evm_address(std::string_view text);
// "0x" + 40 lower-case hex digits of an address text, or none.
std::optional<std::string> normalize_evm_address(std::string_view text);
std::string address_text(const evm::Address& a);
// At most 64 digits after strip_0x, odd lengths padded, right-aligned in 32 bytes.
std::optional<evm::Word> parse_storage_word(std::string_view text);
// 32 bytes of the decoded text, zero-padded; 32 zero bytes when it does not decode.
Hash32 hex32_from_text(std::string_view text);

// "latest", "pending", "safe", "finalized": `latest`; "earliest": 0; a hex number (after
// strip_0x); anything else, or not a string: `fallback`.
std::uint64_t parse_block_tag(const nlohmann::json* value, std::uint64_t latest, std::uint64_t fallback);

// "0x" + 40 hex digits of the contract created by `sender` at `nonce`; none when the sender
// is not 20 bytes of hex.
std::optional<std::string> evm_create_address(std::string_view sender, std::uint64_t nonce);

// One EVM transaction this node accepted, or rebuilt from its confirmed wrapper.
struct PendingEvmTx {
  std::optional<transaction::Transaction> native_tx;
  u128 value = 0;
  u128 gas_price = 0;
  std::uint64_t submit_height = 0;
  std::uint64_t nonce = 0;
  std::uint64_t gas_limit = 0;
  std::uint64_t v = 0;
  std::optional<std::string> contract_address;
  std::optional<std::string> native_recipient;
  std::string anchor_blockhash;
  std::string native_tx_hash;
  std::string from;
  std::string to;  // empty for a creation
  Bytes data;
  std::string r;
  std::string s;
  std::optional<evm::Word> recipient_pre_balance;
  std::uint8_t tx_type = 0;
  // Rebuilt from a wrapper already stored as confirmed: never requeued.
  bool confirmed_wrapper = false;
};

nlohmann::json evm_block_json(std::uint64_t number, std::uint64_t now_secs);
nlohmann::json evm_transaction_json(const std::string& hash, const PendingEvmTx& tx, std::uint64_t block,
                                    std::uint64_t chain_id);
nlohmann::json evm_log_to_json(const blockchain::StoredEvmLog& log);
// The 2048-bit bloom over the logs' addresses and topics.
std::array<std::uint8_t, 256> logs_bloom(const std::vector<blockchain::StoredEvmLog>& logs);
nlohmann::json eth_get_transaction_receipt(const std::string& hash, const PendingEvmTx& tx, std::uint64_t block,
                                           const std::vector<blockchain::StoredEvmLog>& logs);

}  // namespace velta::api::eth
