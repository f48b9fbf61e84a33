#pragma once
// The QMX token program's records: mints and token accounts, the state one instruction works
// on, and their stored form in `contract_kv` ("qmx_mint:" / "qmx_acct:" + address -> the
// compact record, no header or version).
//
// Stored sizes: a mint is 26 bytes + the address + per optional text 1 (absent) or
// 9 + length; an account is 60 bytes + the three texts + the two optional texts likewise.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "codec/compact.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::contract {

inline constexpr std::string_view kTokenMintKeyPrefix = "qmx_mint:";
inline constexpr std::string_view kTokenAccountKeyPrefix = "qmx_acct:";
static_assert(kTokenMintKeyPrefix.size() == 9 && kTokenAccountKeyPrefix.size() == 9);

// Stored as a 4-byte variant index.
enum class AccountState : std::uint32_t { Uninitialized = 0, Initialized = 1, Frozen = 2 };
constexpr std::uint32_t compact_variant_count(AccountState) { return 3; }

struct TokenMint {
  std::string address;
  std::optional<std::string> mint_authority;
  u128 supply = 0;
  std::uint8_t decimals = 0;
  bool is_initialized = false;
  std::optional<std::string> freeze_authority;
  std::optional<std::string> name;
  std::optional<std::string> symbol;
  std::optional<std::string> uri;
  std::optional<std::string> icon_url;
  bool operator==(const TokenMint&) const = default;
};
template <class V, codec::RecordOf<TokenMint> T>
void compact_fields(V& v, T& x) {
  v(x.address, x.mint_authority, x.supply, x.decimals, x.is_initialized, x.freeze_authority, x.name, x.symbol, x.uri,
    x.icon_url);
}

struct TokenAccount {
  std::string address;
  std::string mint;
  std::string owner;
  u128 amount = 0;
  std::optional<std::string> delegate;
  u128 delegated_amount = 0;
  AccountState state = AccountState::Uninitialized;
  std::optional<std::string> close_authority;
  bool operator==(const TokenAccount&) const = default;
};
template <class V, codec::RecordOf<TokenAccount> T>
void compact_fields(V& v, T& x) {
  v(x.address, x.mint, x.owner, x.amount, x.delegate, x.delegated_amount, x.state, x.close_authority);
}

// Mints and token accounts by address. No operation depends on the maps' order.
struct TokenProgramState {
  std::unordered_map<std::string, TokenMint> mints;
  std::unordered_map<std::string, TokenAccount> accounts;
  bool operator==(const TokenProgramState&) const = default;
};

std::string token_mint_key(std::string_view address);
std::string token_account_key(std::string_view address);

// Exactly sized encodings; the error is the encoder's text.
Result<Bytes> encode_token_mint(const TokenMint& mint);
Result<Bytes> encode_token_account(const TokenAccount& account);
// Bytes after the record are ignored; the error is the decoder's text.
Result<TokenMint> decode_token_mint(ByteView bytes);
Result<TokenAccount> decode_token_account(ByteView bytes);

}  // namespace velta::contract

VELTA_COMPACT_EXTERN(velta::contract::TokenMint)
VELTA_COMPACT_EXTERN(velta::contract::TokenAccount)
