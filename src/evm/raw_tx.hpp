#pragma once
// Raw signed EVM transactions (legacy, EIP-2930 and EIP-1559 envelopes): a lenient RLP
// reader of its own (non-canonical forms accepted, every declared length checked against
// the bytes left), the decoder with sender recovery, and the cheap gas-limit reader.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::evm {

struct RlpHeader {
  std::uint64_t payload_offset = 0;
  bool is_list = false;
  std::uint64_t payload_length = 0;
};

Result<RlpHeader> read_rlp_header(ByteView data);
// The complete items (header and payload, as received) of a list's payload.
Result<std::vector<Bytes>> split_rlp_list(ByteView payload);
Result<Bytes> rlp_item_bytes(ByteView item);
Bytes rlp_wrap_list(ByteView concatenated);
Bytes rlp_encode_bytes(ByteView data);
Bytes rlp_encode_u64(std::uint64_t v);

struct DecodedEvmTransaction {
  std::uint8_t tx_type = 0;  // 0 legacy, 1 access list, 2 dynamic fee
  std::string hash;          // "0x" + Keccak-256 of the whole input
  std::uint64_t chain_id = 0;
  std::uint64_t nonce = 0;
  u128 gas_price = 0;  // the maximum fee per gas for type 2
  std::uint64_t gas_limit = 0;
  std::optional<std::string> to;
  u128 value = 0;
  Bytes data;
  std::uint64_t v = 0;
  std::string r;
  std::string s;
  std::string from;
};

Result<DecodedEvmTransaction> decode_raw_evm_transaction(ByteView raw);
Result<std::string> recover_evm_sender(const Hash32& signing_hash, ByteView r, ByteView s, std::uint8_t recovery_id);
std::optional<std::string> format_evm_to_field(ByteView to);
std::string format_signature_word(ByteView word);

// The gas limit of a raw transaction, read without decoding the rest; none on any problem.
std::optional<std::uint64_t> parse_evm_tx_payload(ByteView raw);

}  // namespace velta::evm
