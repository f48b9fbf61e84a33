#include "api/eth_rpc/eth_forms.hpp"

#include <fmt/core.h>

#include "crypto/hash.hpp"
#include "util/hex.hpp"

namespace velta::api::eth {
namespace {

using nlohmann::json;

int eth_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class T>
std::optional<T> eth_parse_hex_number(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  T v = 0;
  constexpr T kTop = static_cast<T>(~static_cast<T>(0)) >> 4;
  for (char c : digits) {
    const int d = eth_hex_digit(c);
    if (d < 0 || v > kTop) return std::nullopt;
    v = static_cast<T>((v << 4) | static_cast<T>(d));
  }
  return v;
}

std::string eth_hex_u128(u128 v) {
  if (v == 0) return "0x0";
  char buf[34];
  char* end = buf + sizeof(buf);
  char* p = end;
  while (v != 0) {
    *--p = "0123456789abcdef"[static_cast<int>(v & 0xf)];
    v >>= 4;
  }
  return "0x" + std::string(p, end);
}

}  // namespace

std::string_view strip_0x(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

std::string quantity(std::uint64_t v) { return fmt::format("0x{:x}", v); }
std::string quantity(u128 v) { return eth_hex_u128(v); }
std::string quantity(const evm::Word& v) {
  const auto be = v.to_be32();
  std::string digits = util::hex_encode(be);
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0x0" : "0x" + digits.substr(first);
}

std::string block_hash_text(std::uint64_t n) { return fmt::format("0x{:064x}", n); }
std::string hex_data(ByteView data) { return "0x" + util::hex_encode(data); }

std::optional<std::uint64_t> parse_hex_u64(std::string_view digits) {
  return eth_parse_hex_number<std::uint64_t>(digits);
}
std::optional<u128> parse_hex_u128(std::string_view digits) { return eth_parse_hex_number<u128>(digits); }

std::optional<Bytes> decode_hex_param(std::string_view text) {
  auto bytes = util::hex_decode(strip_0x(text));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<evm::Address> parse_evm_address(std::string_view text) {
  text = strip_0x(text);
  evm::Address a{};
  if (text.size() != 40 || !util::hex_decode_into(text, a)) return std::nullopt;
  return a;
}

std::optional<std::string> normalize_evm_address(std::string_view text) {
  auto a = parse_evm_address(text);
  if (!a) return std::nullopt;
  return address_text(*a);
}

std::string address_text(const evm::Address& a) { return "0x" + util::hex_encode(a); }

std::optional<evm::Word> parse_storage_word(std::string_view text) {
  text = strip_0x(text);
  if (text.size() > 64) return std::nullopt;
  std::string digits = text.size() % 2 ? "0" + std::string(text) : std::string(text);
  auto bytes = util::hex_decode(digits);
  if (!bytes) return std::nullopt;
  return evm::Word::from_be(bytes->data(), bytes->size());
}

Hash32 hex32_from_text(std::string_view text) {
  Hash32 out{};
  auto bytes = util::hex_decode(strip_0x(text));
  if (!bytes) return out;
  std::copy_n(bytes->begin(), std::min(bytes->size(), out.size()), out.begin());
  return out;
}

std::uint64_t parse_block_tag(const json* value, std::uint64_t latest, std::uint64_t fallback) {
  if (value == nullptr || !value->is_string()) return fallback;
  const std::string& tag = value->get_ref<const std::string&>();
  if (tag == "latest" || tag == "pending" || tag == "safe" || tag == "finalized") return latest;
  if (tag == "earliest") return 0;
  return parse_hex_u64(strip_0x(tag)).value_or(fallback);
}

std::optional<std::string> evm_create_address(std::string_view sender, std::uint64_t nonce) {
  auto a = parse_evm_address(sender);
  if (!a) return std::nullopt;
  return address_text(evm::create_address(*a, nonce));
}

json evm_block_json(std::uint64_t number, std::uint64_t now_secs) {
  json b = json::object();
  b["baseFeePerGas"] = "0x3b9aca00";
  b["difficulty"] = "0x0";
  b["extraData"] = "0x";
  b["gasLimit"] = "0x1c9c380";
  b["gasUsed"] = "0x0";
  b["hash"] = block_hash_text(number);
  b["logsBloom"] = "0x" + std::string(512, '0');
  b["miner"] = "0x" + std::string(40, '0');
  b["nonce"] = "0x0000000000000000";
  b["number"] = quantity(number);
  b["parentHash"] = block_hash_text(number == 0 ? 0 : number - 1);
  b["receiptsRoot"] = kEmptyTrieRoot;
  b["sha3Uncles"] = kEmptyUnclesHash;
  b["size"] = "0x3e8";
  b["stateRoot"] = block_hash_text(number);
  b["timestamp"] = quantity(now_secs);
  b["totalDifficulty"] = "0x0";
  b["transactions"] = json::array();
  b["transactionsRoot"] = kEmptyTrieRoot;
  b["uncles"] = json::array();
  return b;
}

json evm_transaction_json(const std::string& hash, const PendingEvmTx& tx, std::uint64_t block,
                          std::uint64_t chain_id) {
  json t = json::object();
  t["blockHash"] = block_hash_text(block);
  t["blockNumber"] = quantity(block);
  t["chainId"] = quantity(chain_id);
  t["from"] = tx.from;
  t["gas"] = quantity(tx.gas_limit);
  t["gasPrice"] = quantity(tx.gas_price);
  t["hash"] = hash;
  t["input"] = hex_data(tx.data);
  t["nonce"] = quantity(tx.nonce);
  t["r"] = tx.r;
  t["s"] = tx.s;
  t["to"] = tx.to.empty() ? json() : json(tx.to);
  t["transactionIndex"] = "0x0";
  t["type"] = quantity(std::uint64_t{tx.tx_type});
  t["v"] = quantity(tx.v);
  t["value"] = quantity(tx.value);
  t["veltaNativeTo"] = tx.native_recipient ? json(*tx.native_recipient) : json();
  return t;
}

json evm_log_to_json(const blockchain::StoredEvmLog& log) {
  json topics = json::array();
  for (const auto& topic : log.topics) topics.push_back(hex_data(topic));
  json l = json::object();
  l["address"] = hex_data(log.address);
  l["blockHash"] = block_hash_text(log.block_number);
  l["blockNumber"] = quantity(log.block_number);
  l["data"] = hex_data(log.data);
  l["logIndex"] = quantity(log.log_index);
  l["removed"] = false;
  l["topics"] = std::move(topics);
  l["transactionHash"] = log.tx_hash;
  l["transactionIndex"] = quantity(log.tx_index);
  return l;
}

std::array<std::uint8_t, 256> logs_bloom(const std::vector<blockchain::StoredEvmLog>& logs) {
  std::array<std::uint8_t, 256> bloom{};
  const auto add = [&bloom](ByteView item) {
    const Hash32 h = crypto::keccak256(item);
    for (int i = 0; i < 6; i += 2) {
      const unsigned k = ((h[i] & 7u) << 8) | h[i + 1];
      bloom[255 - k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
    }
  };
  for (const auto& log : logs) {
    add(log.address);
    for (const auto& topic : log.topics) add(topic);
  }
  return bloom;
}

json eth_get_transaction_receipt(const std::string& hash, const PendingEvmTx& tx, std::uint64_t block,
                                 const std::vector<blockchain::StoredEvmLog>& logs) {
  json rendered = json::array();
  for (const auto& log : logs) rendered.push_back(evm_log_to_json(log));
  json r = json::object();
  r["blockHash"] = block_hash_text(block);
  r["blockNumber"] = quantity(block);
  r["contractAddress"] = tx.contract_address ? json(*tx.contract_address) : json();
  r["cumulativeGasUsed"] = "0x5208";
  r["effectiveGasPrice"] = quantity(tx.gas_price);
  r["from"] = tx.from;
  r["gasUsed"] = "0x5208";
  r["logs"] = std::move(rendered);
  r["logsBloom"] = hex_data(logs_bloom(logs));
  r["status"] = "0x1";
  r["to"] = tx.to.empty() ? json() : json(tx.to);
  r["transactionHash"] = hash;
  r["transactionIndex"] = logs.empty() ? std::string("0x0") : quantity(logs.front().tx_index);
  r["type"] = quantity(std::uint64_t{tx.tx_type});
  r["veltaNativeTo"] = tx.native_recipient ? json(*tx.native_recipient) : json();
  return r;
}

}  // namespace velta::api::eth
