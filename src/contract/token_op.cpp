#include "contract/token_op.hpp"

#include <set>

#include "contract/token_program.hpp"

namespace velta::contract {
namespace {

struct TokenTouched {
  std::set<std::string> mints;
  std::set<std::string> accounts;
};

// The records an instruction names: the mint and account texts by variant.
TokenTouched token_op_named_records(const TokenInstruction& instruction) {
  TokenTouched t;
  std::visit(
      [&t](const auto& ix) {
        using T = std::decay_t<decltype(ix)>;
        if constexpr (std::is_same_v<T, token::CreateAccount>) {
          t.mints.insert(ix.mint);
        } else if constexpr (std::is_same_v<T, token::MintTo>) {
          t.mints.insert(ix.mint);
          t.accounts.insert(ix.destination);
        } else if constexpr (std::is_same_v<T, token::Transfer>) {
          t.accounts.insert(ix.source);
          t.accounts.insert(ix.destination);
        } else if constexpr (std::is_same_v<T, token::Burn> || std::is_same_v<T, token::FreezeAccount> ||
                             std::is_same_v<T, token::ThawAccount>) {
          t.mints.insert(ix.mint);
          t.accounts.insert(ix.account);
        } else if constexpr (std::is_same_v<T, token::Approve> || std::is_same_v<T, token::Revoke> ||
                             std::is_same_v<T, token::CloseAccount>) {
          t.accounts.insert(ix.account);
        } else if constexpr (std::is_same_v<T, token::SetAuthority>) {
          if (ix.authority_type == "mint" || ix.authority_type == "freeze") {
            t.mints.insert(ix.target);
          } else {
            t.accounts.insert(ix.target);
          }
        } else if constexpr (std::is_same_v<T, token::SetMetadata>) {
          t.mints.insert(ix.mint);
        }
      },
      instruction);
  return t;
}

template <class Map>
void add_new_keys(std::set<std::string>& touched, const Map& after, const std::set<std::string>& before) {
  for (const auto& [id, record] : after) {
    if (!before.contains(id)) touched.insert(id);
  }
}

template <class Map>
std::set<std::string> token_op_keys(const Map& map) {
  std::set<std::string> keys;
  for (const auto& [id, record] : map) keys.insert(id);
  return keys;
}

}  // namespace

Result<TokenOpOutcome> execute_token_op(TokenProgramState& state, TokenInstruction instruction,
                                        const std::string& signer) {
  const std::set<std::string> mints_before = token_op_keys(state.mints);
  const std::set<std::string> accounts_before = token_op_keys(state.accounts);
  TokenTouched touched = token_op_named_records(instruction);

  auto summary = process_token_instruction(state, std::move(instruction), signer);
  if (!summary) return Err(std::move(summary).error());

  add_new_keys(touched.mints, state.mints, mints_before);
  add_new_keys(touched.accounts, state.accounts, accounts_before);

  TokenOpOutcome out{std::move(*summary), {}};
  for (const std::string& id : touched.mints) {
    auto it = state.mints.find(id);
    if (it == state.mints.end()) continue;  // mints are never removed
    auto bytes = encode_token_mint(it->second);
    if (!bytes) return Err(std::move(bytes).error());
    out.writes.push_back({token_mint_key(id), std::move(*bytes)});
  }
  for (const std::string& id : touched.accounts) {
    auto it = state.accounts.find(id);
    if (it == state.accounts.end()) {
      // Removed by this instruction (CloseAccount): the stored record goes too.
      if (accounts_before.contains(id)) out.writes.push_back({token_account_key(id), {}});
      continue;
    }
    auto bytes = encode_token_account(it->second);
    if (!bytes) return Err(std::move(bytes).error());
    out.writes.push_back({token_account_key(id), std::move(*bytes)});
  }
  std::sort(out.writes.begin(), out.writes.end(),
            [](const TokenKvWrite& a, const TokenKvWrite& b) { return a.key < b.key; });
  return out;
}

}  // namespace velta::contract
