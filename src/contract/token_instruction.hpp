#pragma once
// The QMX token instruction that a TokenOp transaction carries in `token_op`, and its
// compact form: the 4-byte variant index, then the variant's members.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "codec/compact.hpp"
#include "util/u128.hpp"

namespace velta::contract {
namespace token {

struct InitializeMint {
  std::uint8_t decimals = 0;
  std::string mint_authority;
  std::optional<std::string> freeze_authority;
  bool operator==(const InitializeMint&) const = default;
};
struct CreateAccount {
  std::string mint;
  std::string owner;
  bool operator==(const CreateAccount&) const = default;
};
struct MintTo {
  std::string mint;
  std::string destination;
  u128 amount = 0;
  std::string authority;
  bool operator==(const MintTo&) const = default;
};
struct Transfer {
  std::string source;
  std::string destination;
  u128 amount = 0;
  std::string authority;
  bool operator==(const Transfer&) const = default;
};
struct Burn {
  std::string account;
  std::string mint;
  u128 amount = 0;
  std::string authority;
  bool operator==(const Burn&) const = default;
};
struct Approve {
  std::string account;
  std::string delegate;
  u128 amount = 0;
  std::string owner;
  bool operator==(const Approve&) const = default;
};
struct Revoke {
  std::string account;
  std::string owner;
  bool operator==(const Revoke&) const = default;
};
struct FreezeAccount {
  std::string account;
  std::string mint;
  std::string authority;
  bool operator==(const FreezeAccount&) const = default;
};
struct ThawAccount {
  std::string account;
  std::string mint;
  std::string authority;
  bool operator==(const ThawAccount&) const = default;
};
struct CloseAccount {
  std::string account;
  std::string destination;
  std::string owner;
  bool operator==(const CloseAccount&) const = default;
};
struct SetAuthority {
  std::string target;
  std::string current_authority;
  std::optional<std::string> new_authority;
  std::string authority_type;
  bool operator==(const SetAuthority&) const = default;
};
struct SetMetadata {
  std::string mint;
  std::string authority;
  std::optional<std::string> name;
  std::optional<std::string> symbol;
  std::optional<std::string> uri;
  bool operator==(const SetMetadata&) const = default;
};
struct CreateToken {
  std::string name;
  std::string symbol;
  std::uint8_t decimals = 0;
  u128 initial_supply = 0;
  std::string mint_authority;
  std::optional<std::string> freeze_authority;
  std::optional<std::string> uri;
  std::optional<std::string> icon_url;
  bool operator==(const CreateToken&) const = default;
};

template <class V, codec::RecordOf<InitializeMint> T>
void compact_fields(V& v, T& x) {
  v(x.decimals, x.mint_authority, x.freeze_authority);
}
template <class V, codec::RecordOf<CreateAccount> T>
void compact_fields(V& v, T& x) {
  v(x.mint, x.owner);
}
template <class V, codec::RecordOf<MintTo> T>
void compact_fields(V& v, T& x) {
  v(x.mint, x.destination, x.amount, x.authority);
}
template <class V, codec::RecordOf<Transfer> T>
void compact_fields(V& v, T& x) {
  v(x.source, x.destination, x.amount, x.authority);
}
template <class V, codec::RecordOf<Burn> T>
void compact_fields(V& v, T& x) {
  v(x.account, x.mint, x.amount, x.authority);
}
template <class V, codec::RecordOf<Approve> T>
void compact_fields(V& v, T& x) {
  v(x.account, x.delegate, x.amount, x.owner);
}
template <class V, codec::RecordOf<Revoke> T>
void compact_fields(V& v, T& x) {
  v(x.account, x.owner);
}
template <class V, codec::RecordOf<FreezeAccount> T>
void compact_fields(V& v, T& x) {
  v(x.account, x.mint, x.authority);
}
template <class V, codec::RecordOf<ThawAccount> T>
void compact_fields(V& v, T& x) {
  v(x.account, x.mint, x.authority);
}
template <class V, codec::RecordOf<CloseAccount> T>
void compact_fields(V& v, T& x) {
  v(x.account, x.destination, x.owner);
}
template <class V, codec::RecordOf<SetAuthority> T>
void compact_fields(V& v, T& x) {
  v(x.target, x.current_authority, x.new_authority, x.authority_type);
}
template <class V, codec::RecordOf<SetMetadata> T>
void compact_fields(V& v, T& x) {
  v(x.mint, x.authority, x.name, x.symbol, x.uri);
}
template <class V, codec::RecordOf<CreateToken> T>
void compact_fields(V& v, T& x) {
  v(x.name, x.symbol, x.decimals, x.initial_supply, x.mint_authority, x.freeze_authority, x.uri, x.icon_url);
}

}  // namespace token

// Variant indexes 0 to 12 in this order.
using TokenInstruction =
    std::variant<token::InitializeMint, token::CreateAccount, token::MintTo, token::Transfer, token::Burn,
                 token::Approve, token::Revoke, token::FreezeAccount, token::ThawAccount, token::CloseAccount,
                 token::SetAuthority, token::SetMetadata, token::CreateToken>;
static_assert(std::variant_size_v<TokenInstruction> == 13);

}  // namespace velta::contract
