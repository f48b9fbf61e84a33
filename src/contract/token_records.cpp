#include "contract/token_records.hpp"

VELTA_COMPACT_INSTANTIATE(velta::contract::TokenMint)
VELTA_COMPACT_INSTANTIATE(velta::contract::TokenAccount)

namespace velta::contract {
namespace {

template <class T>
Result<Bytes> token_record_encode(const T& record) {
  auto bytes = codec::compact_encode(record);
  if (!bytes) return Err(std::move(bytes).error().message);
  return std::move(*bytes);
}

template <class T>
Result<T> token_record_decode(ByteView bytes) {
  auto record = codec::compact_decode<T>(bytes);
  if (!record) return Err(std::move(record).error().message);
  return std::move(*record);
}

}  // namespace

std::string token_mint_key(std::string_view address) { return std::string(kTokenMintKeyPrefix).append(address); }
std::string token_account_key(std::string_view address) {
  return std::string(kTokenAccountKeyPrefix).append(address);
}

Result<Bytes> encode_token_mint(const TokenMint& mint) { return token_record_encode(mint); }
Result<Bytes> encode_token_account(const TokenAccount& account) { return token_record_encode(account); }
Result<TokenMint> decode_token_mint(ByteView bytes) { return token_record_decode<TokenMint>(bytes); }
Result<TokenAccount> decode_token_account(ByteView bytes) { return token_record_decode<TokenAccount>(bytes); }

}  // namespace velta::contract
