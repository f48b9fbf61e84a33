#pragma once
// The QMX token program: the chain's native fungible tokens. process_token_instruction runs
// one instruction against a token state in place; the caller hands it a working copy and
// keeps the copy only on success, since a failing instruction may leave earlier steps
// applied.
#include <cstdint>
#include <string>
#include <string_view>

#include "contract/token_instruction.hpp"
#include "contract/token_records.hpp"
#include "util/result.hpp"

namespace velta::contract {

// Passes when `claimed` equals the signer byte for byte; otherwise "QMX authority mismatch
// for {label}: claimed={first 12 chars} but tx signer={first 12 chars}".
Status check_authority(std::string_view signer, std::string_view claimed, std::string_view label);

// base58(SHA-256("qmx:mint:" ++ mint_authority ++ [decimals])).
std::string derive_mint_address(std::string_view mint_authority, std::uint8_t decimals);
// base58(SHA-256("qmx:mint:v2:" ++ mint_authority ++ ":" ++ upper(symbol) ++ ":" ++ [decimals])).
std::string derive_symbol_mint_address(std::string_view mint_authority, std::string_view symbol,
                                       std::uint8_t decimals);
// base58(SHA-256("qmx:ata:" ++ owner ++ ":" ++ mint)): the owner's associated account.
std::string derive_token_account_address(std::string_view owner, std::string_view mint);

// The full Unicode upper-case mapping (root locale) of UTF-8 text; it may lengthen the text
// (ß -> SS).
std::string unicode_upper(std::string_view text);
// Every character an ASCII letter, ASCII digit or underscore.
bool is_symbol_text(std::string_view text);
// Some character in U+0000..U+001F or U+007F..U+009F.
bool has_control_char(std::string_view text);

// Applies one instruction for `signer` (the transaction's sender). Returns the result text
// or the refusal text.
Result<std::string> process_token_instruction(TokenProgramState& state, TokenInstruction instruction,
                                              std::string_view signer);

}  // namespace velta::contract
