#include "transaction/canonical.hpp"

#include "crypto/blake3.hpp"
#include "crypto/hash.hpp"
#include "util/hex.hpp"

namespace velta::transaction {
namespace {

class MessageBuilder {
 public:
  explicit MessageBuilder(Bytes& out) : out_(out) {}

  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void byte(std::uint8_t b) { out_.push_back(b); }
  void le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u128(velta::u128 v) {
    for (int i = 0; i < 16; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void text(ByteView b) {
    le(static_cast<std::uint32_t>(b.size()), 4);
    raw(b);
  }
  void text(const std::string& s) { text(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }
  template <class T>
  void optional_text(const std::optional<T>& v) {
    if (!v) {
      byte(0);
      return;
    }
    byte(1);
    text(*v);
  }
  void text_list(const std::vector<std::string>& list) {
    le(static_cast<std::uint32_t>(list.size()), 4);
    for (const auto& s : list) text(s);
  }

 private:
  Bytes& out_;
};

}  // namespace

bool uses_contract_form(TransactionType type) {
  return type == TransactionType::ContractDeploy || type == TransactionType::ContractCall;
}

Bytes canonical_signing_message(const Transaction& tx, bool contract_flag) {
  Bytes out;
  // Room for the fixed fields, the hash and both accounts: a transfer never grows the buffer.
  out.reserve(128 + tx.recent_blockhash.size() + tx.from.size() + tx.to.size());
  MessageBuilder m(out);
  static constexpr std::string_view kV2 = "TX::v2|";
  static constexpr std::string_view kV3 = "TX::v3|";
  std::string_view tag = contract_flag ? kV3 : kV2;
  m.raw(ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
  m.raw(tx.recent_blockhash);
  m.byte('|');
  m.text(tx.from);
  m.text(tx.to);
  m.u128(tx.amount);
  m.le(tx.fee, 8);
  m.le(tx.compute_units, 8);
  m.text_list(tx.read_set);
  m.text_list(tx.write_set);
  m.le(static_cast<std::uint32_t>(tx.kv_access_list.size()), 4);
  for (const auto& kv : tx.kv_access_list) {
    m.text(kv.contract);
    m.text(kv.key);
    m.byte(kv.writable ? 1 : 0);
  }
  m.le(tx.priority_fee, 8);
  m.le(tx.last_valid_slot, 8);
  m.le(tx.timestamp, 8);
  m.byte(static_cast<std::uint8_t>(tx.transaction_type));
  if (contract_flag) {
    m.optional_text(tx.token_op);
    m.optional_text(tx.processor);
  } else if (tx.token_op) {
    m.optional_text(tx.token_op);
  }
  m.optional_text(tx.wasm);
  m.optional_text(tx.vote_data);
  if (tx.idempotency_key) {
    m.byte(1);
    m.raw(*tx.idempotency_key);
  } else {
    m.byte(0);
  }
  return out;
}

std::string evm_tx_hash_hex(ByteView raw) { return "0x" + util::hex_encode(crypto::keccak256(raw)); }

std::string canonical_tx_hash(const Transaction& tx) {
  bool evm = tx.transaction_type == TransactionType::EvmTransfer ||
             tx.transaction_type == TransactionType::EvmContract;
  if (evm && tx.token_op) return evm_tx_hash_hex(*tx.token_op).substr(2);
  return util::hex_encode(crypto::blake3(canonical_signing_message(tx, uses_contract_form(tx.transaction_type))));
}

}  // namespace velta::transaction
