#include "contract/token_program.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "contract/log_target.hpp"
#include "crypto/hash.hpp"
#include "json/writer.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::contract {
namespace {

using util::char_prefix;

ByteView token_text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// base58 of the SHA-256 of the parts, in order.
std::string token_derived_address(std::initializer_list<std::string_view> parts) {
  crypto::Sha256Hasher h;
  for (std::string_view p : parts) h.update(token_text_bytes(p));
  const Hash32 digest = h.finalize();
  return util::base58_encode(digest);
}

std::string_view token_decimals_byte(const std::uint8_t& decimals) {
  return {reinterpret_cast<const char*>(&decimals), 1};
}

bool token_uri_allowed(std::string_view uri) {
  return uri.size() <= 256 && (uri.starts_with("https://") || uri.starts_with("ipfs://"));
}

bool token_name_allowed(std::string_view name) {
  return !name.empty() && name.size() <= 64 && !has_control_char(name);
}

constexpr const char* kUriRuleError = "URI must use https:// or ipfs:// and be at most 256 characters";

class TokenProgramRun {
 public:
  TokenProgramRun(TokenProgramState& state, std::string_view signer) : s_(state), signer_(signer) {}

  Result<std::string> operator()(token::InitializeMint& ix) {
    if (auto st = check_authority(signer_, ix.mint_authority, "InitializeMint.mint_authority"); !st) return fail(st);
    if (ix.freeze_authority) {
      if (auto st = check_authority(signer_, *ix.freeze_authority, "InitializeMint.freeze_authority"); !st) {
        return fail(st);
      }
    }
    std::string address = derive_mint_address(ix.mint_authority, ix.decimals);
    if (s_.mints.contains(address)) return Err(fmt::format("Mint {} already exists", address));
    TokenMint mint;
    mint.address = address;
    mint.mint_authority = std::move(ix.mint_authority);
    mint.decimals = ix.decimals;
    mint.is_initialized = true;
    mint.freeze_authority = std::move(ix.freeze_authority);
    s_.mints.emplace(address, std::move(mint));
    VLOG_INFO(kContractLogTarget, "Created mint {} (decimals={})", char_prefix(address, 16), ix.decimals);
    return address;
  }

  Result<std::string> operator()(token::CreateAccount& ix) {
    if (!s_.mints.contains(ix.mint)) return Err(fmt::format("Mint {} not found", ix.mint));
    std::string address = derive_token_account_address(ix.owner, ix.mint);
    if (s_.accounts.contains(address)) return Err(fmt::format("Token account {} already exists", address));
    VLOG_DEBUG(kContractLogTarget, "Created token account {} for owner {}", char_prefix(address, 16),
               char_prefix(ix.owner, 16));
    s_.accounts.emplace(address, new_account(address, std::move(ix.mint), std::move(ix.owner)));
    return address;
  }

  Result<std::string> operator()(token::MintTo& ix) {
    if (auto st = check_authority(signer_, ix.authority, "MintTo.authority"); !st) return fail(st);
    auto mint = s_.mints.find(ix.mint);
    if (mint == s_.mints.end()) return Err(fmt::format("Mint {} not found", ix.mint));
    if (mint->second.mint_authority != ix.authority) return Err("Invalid mint authority");
    auto dest = s_.accounts.find(ix.destination);
    if (dest == s_.accounts.end()) return Err(fmt::format("Destination account {} not found", ix.destination));
    if (dest->second.mint != ix.mint) return Err("Account mint mismatch");
    if (dest->second.state == AccountState::Frozen) return Err("Account is frozen");
    auto supply = checked_add(mint->second.supply, ix.amount);
    if (!supply) return Err("Supply overflow");
    mint->second.supply = *supply;
    auto balance = checked_add(dest->second.amount, ix.amount);
    if (!balance) return Err("Balance overflow");
    dest->second.amount = *balance;
    VLOG_INFO(kContractLogTarget, "Minted {} tokens to {} (mint {})", u128_to_string(ix.amount),
              char_prefix(ix.destination, 16), char_prefix(ix.mint, 16));
    return "minted:" + u128_to_string(ix.amount);
  }

  Result<std::string> operator()(token::Transfer& ix) {
    if (auto st = check_authority(signer_, ix.authority, "Transfer.authority"); !st) return fail(st);
    auto src = s_.accounts.find(ix.source);
    if (src == s_.accounts.end()) return Err(fmt::format("Source account {} not found", ix.source));
    TokenAccount& source = src->second;
    if (source.state == AccountState::Frozen) return Err("Source account is frozen");
    const bool owner_signed = ix.authority == source.owner;
    const bool delegate_signed = source.delegate == ix.authority;
    if (!owner_signed && !delegate_signed) return Err("Not authorized to transfer from this account");
    if (delegate_signed && source.delegated_amount < ix.amount) return Err("Insufficient delegated amount");
    if (source.amount < ix.amount) return Err("Insufficient balance");
    auto dst = s_.accounts.find(ix.destination);
    if (dst == s_.accounts.end()) return Err(fmt::format("Destination account {} not found", ix.destination));
    TokenAccount& destination = dst->second;
    if (destination.mint != source.mint) return Err("Mint mismatch between source and destination");
    if (destination.state == AccountState::Frozen) return Err("Destination account is frozen");
    source.amount -= ix.amount;
    if (delegate_signed) source.delegated_amount -= ix.amount;
    auto credited = checked_add(destination.amount, ix.amount);
    if (!credited) return Err("Destination balance overflow");
    destination.amount = *credited;
    VLOG_DEBUG(kContractLogTarget, "Transfer {} tokens: {} -> {}", u128_to_string(ix.amount),
               char_prefix(ix.source, 16), char_prefix(ix.destination, 16));
    return "transferred:" + u128_to_string(ix.amount);
  }

  Result<std::string> operator()(token::Burn& ix) {
    if (auto st = check_authority(signer_, ix.authority, "Burn.authority"); !st) return fail(st);
    auto acc = s_.accounts.find(ix.account);
    if (acc == s_.accounts.end()) return Err(fmt::format("Account {} not found", ix.account));
    TokenAccount& account = acc->second;
    if (account.mint != ix.mint) return Err("Account mint mismatch");
    const bool owner_signed = ix.authority == account.owner;
    const bool delegate_signed = account.delegate == ix.authority;
    if (!owner_signed && !delegate_signed) return Err("Not authorized to burn from this account");
    // A delegate burns only what it was approved for, as in a transfer.
    const bool delegate_only = delegate_signed && !owner_signed;
    if (delegate_only && account.delegated_amount < ix.amount) return Err("Insufficient delegated amount");
    if (account.amount < ix.amount) return Err("Insufficient balance to burn");
    account.amount -= ix.amount;
    if (delegate_only) account.delegated_amount -= ix.amount;
    auto mint = s_.mints.find(ix.mint);
    if (mint == s_.mints.end()) return Err(fmt::format("Mint {} not found", ix.mint));
    mint->second.supply = mint->second.supply > ix.amount ? mint->second.supply - ix.amount : 0;
    VLOG_INFO(kContractLogTarget, "Burned {} tokens from {} (mint {})", u128_to_string(ix.amount),
              char_prefix(ix.account, 16), char_prefix(ix.mint, 16));
    return "burned:" + u128_to_string(ix.amount);
  }

  Result<std::string> operator()(token::Approve& ix) {
    auto account = owned_account(ix.account, ix.owner, "Approve.owner");
    if (!account) return Err(std::move(account).error());
    (*account)->delegate = ix.delegate;
    (*account)->delegated_amount = ix.amount;
    return fmt::format("approved:{}:{}", ix.delegate, u128_to_string(ix.amount));
  }

  Result<std::string> operator()(token::Revoke& ix) {
    auto account = owned_account(ix.account, ix.owner, "Revoke.owner");
    if (!account) return Err(std::move(account).error());
    (*account)->delegate.reset();
    (*account)->delegated_amount = 0;
    return std::string("revoked");
  }

  Result<std::string> operator()(token::FreezeAccount& ix) {
    return set_frozen(ix.account, ix.mint, ix.authority, "FreezeAccount.authority", AccountState::Frozen, "frozen");
  }

  Result<std::string> operator()(token::ThawAccount& ix) {
    return set_frozen(ix.account, ix.mint, ix.authority, "ThawAccount.authority", AccountState::Initialized,
                      "thawed");
  }

  Result<std::string> operator()(token::CloseAccount& ix) {
    auto account = owned_account(ix.account, ix.owner, "CloseAccount.owner");
    if (!account) return Err(std::move(account).error());
    if ((*account)->amount != 0) return Err("Account still has balance — transfer or burn first");
    s_.accounts.erase(ix.account);
    VLOG_INFO(kContractLogTarget, "Closed token account {}", char_prefix(ix.account, 16));
    return std::string("closed");
  }

  Result<std::string> operator()(token::SetAuthority& ix) {
    if (auto st = check_authority(signer_, ix.current_authority, "SetAuthority.current_authority"); !st) {
      return fail(st);
    }
    const bool mint_type = ix.authority_type == "mint";
    if (mint_type || ix.authority_type == "freeze") {
      auto mint = s_.mints.find(ix.target);
      if (mint == s_.mints.end()) return Err(fmt::format("Mint {} not found", ix.target));
      std::optional<std::string>& held = mint_type ? mint->second.mint_authority : mint->second.freeze_authority;
      if (held != ix.current_authority) {
        return Err(mint_type ? "Not the current mint authority" : "Not the current freeze authority");
      }
      held = std::move(ix.new_authority);
      return std::string(mint_type ? "authority_set:mint" : "authority_set:freeze");
    }
    if (ix.authority_type == "close") {
      auto acc = s_.accounts.find(ix.target);
      if (acc == s_.accounts.end()) return Err(fmt::format("Account {} not found", ix.target));
      TokenAccount& account = acc->second;
      const std::string& allowed = account.close_authority ? *account.close_authority : account.owner;
      if (ix.current_authority != allowed) return Err("Not authorized");
      account.close_authority = std::move(ix.new_authority);
      return std::string("authority_set:close");
    }
    return Err(fmt::format("Unknown authority type: {}", ix.authority_type));
  }

  Result<std::string> operator()(token::SetMetadata& ix) {
    if (auto st = check_authority(signer_, ix.authority, "SetMetadata.authority"); !st) return fail(st);
    auto mint = s_.mints.find(ix.mint);
    if (mint == s_.mints.end()) return Err(fmt::format("Mint {} not found", ix.mint));
    if (mint->second.mint_authority != ix.authority) return Err("Not the mint authority");
    if (ix.name && !token_name_allowed(*ix.name)) return Err("Name must be 1–64 printable characters");
    if (ix.symbol && (ix.symbol->empty() || ix.symbol->size() > 16 || !is_symbol_text(*ix.symbol))) {
      return Err("Symbol must be 1–16 ASCII alphanumeric/underscore characters");
    }
    if (ix.uri && !token_uri_allowed(*ix.uri)) return Err(kUriRuleError);
    if (ix.name) mint->second.name = std::move(ix.name);
    if (ix.symbol) mint->second.symbol = std::move(ix.symbol);
    if (ix.uri) mint->second.uri = std::move(ix.uri);
    VLOG_INFO(kContractLogTarget, "Set metadata on mint {}", char_prefix(ix.mint, 16));
    return "metadata_set:" + ix.mint;
  }

  Result<std::string> operator()(token::CreateToken& ix) {
    if (auto st = check_authority(signer_, ix.mint_authority, "CreateToken.mint_authority"); !st) return fail(st);
    if (ix.freeze_authority) {
      if (auto st = check_authority(signer_, *ix.freeze_authority, "CreateToken.freeze_authority"); !st) {
        return fail(st);
      }
    }
    if (!token_name_allowed(ix.name)) return Err("Token name must be 1–64 printable characters");
    std::string symbol = unicode_upper(ix.symbol);
    if (symbol.empty() || symbol.size() > 16) return Err("Token symbol must be 1–16 characters");
    if (!is_symbol_text(symbol)) return Err("Symbol may only contain ASCII alphanumeric characters or underscore");
    if (ix.decimals > 18) return Err("Decimals must be 0–18");
    if (ix.uri && !token_uri_allowed(*ix.uri)) return Err(kUriRuleError);
    if (ix.icon_url && (ix.icon_url->size() < 8 || ix.icon_url->size() > 512 || !ix.icon_url->starts_with("https://"))) {
      return Err("Icon URL must use https:// and be at most 512 characters");
    }
    const std::string address = derive_symbol_mint_address(ix.mint_authority, ix.symbol, ix.decimals);
    if (s_.mints.contains(address)) {
      return Err(fmt::format("Token with symbol '{}' already exists for this authority", symbol));
    }
    TokenMint mint;
    mint.address = address;
    mint.mint_authority = ix.mint_authority;
    mint.decimals = ix.decimals;
    mint.is_initialized = true;
    mint.freeze_authority = std::move(ix.freeze_authority);
    mint.name = ix.name;
    mint.symbol = symbol;
    mint.uri = std::move(ix.uri);
    mint.icon_url = std::move(ix.icon_url);
    TokenMint& stored = s_.mints.emplace(address, std::move(mint)).first->second;
    VLOG_INFO(kContractLogTarget, "[CreateToken] Mint {} ({}/{}) created by {}", char_prefix(address, 16), ix.name,
              symbol, char_prefix(ix.mint_authority, 16));
    const std::string ata = derive_token_account_address(ix.mint_authority, address);
    auto account = s_.accounts.find(ata);
    if (account == s_.accounts.end()) {
      account = s_.accounts.emplace(ata, new_account(ata, address, ix.mint_authority)).first;
    }
    if (ix.initial_supply > 0) {
      stored.supply = ix.initial_supply;
      account->second.amount = ix.initial_supply;
      VLOG_INFO(kContractLogTarget, "[CreateToken] Minted {} to creator ATA {}", u128_to_string(ix.initial_supply),
                char_prefix(ata, 16));
    }
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("mint");
    w.string(address);
    w.key("token_account");
    w.string(ata);
    w.key("symbol");
    w.string(symbol);
    w.key("name");
    w.string(ix.name);
    w.key("decimals");
    w.u64(ix.decimals);
    w.key("initial_supply");
    w.u128(ix.initial_supply);
    w.end_object();
    return out;
  }

 private:
  static Result<std::string> fail(Status& st) { return Err(std::move(st).error()); }

  static TokenAccount new_account(std::string address, std::string mint, std::string owner) {
    TokenAccount a;
    a.address = std::move(address);
    a.mint = std::move(mint);
    a.owner = std::move(owner);
    a.state = AccountState::Initialized;
    return a;
  }

  // The account after the authority check, the look-up and the owner check.
  Result<TokenAccount*> owned_account(const std::string& address, const std::string& owner, std::string_view label) {
    if (auto st = check_authority(signer_, owner, label); !st) return Err(std::move(st).error());
    auto acc = s_.accounts.find(address);
    if (acc == s_.accounts.end()) return Err(fmt::format("Account {} not found", address));
    if (acc->second.owner != owner) return Err("Not the account owner");
    return &acc->second;
  }

  Result<std::string> set_frozen(const std::string& account_id, const std::string& mint_id,
                                 const std::string& authority, std::string_view label, AccountState state,
                                 const char* result) {
    if (auto st = check_authority(signer_, authority, label); !st) return fail(st);
    auto mint = s_.mints.find(mint_id);
    if (mint == s_.mints.end()) return Err(fmt::format("Mint {} not found", mint_id));
    if (mint->second.freeze_authority != authority) return Err("Not the freeze authority");
    auto acc = s_.accounts.find(account_id);
    if (acc == s_.accounts.end()) return Err(fmt::format("Account {} not found", account_id));
    if (acc->second.mint != mint_id) return Err("Account mint mismatch");
    acc->second.state = state;
    return std::string(result);
  }

  TokenProgramState& s_;
  std::string_view signer_;
};

}  // namespace

Status check_authority(std::string_view signer, std::string_view claimed, std::string_view label) {
  if (claimed == signer) return {};
  return Err(fmt::format("QMX authority mismatch for {}: claimed={} but tx signer={}", label,
                         char_prefix(claimed, 12), char_prefix(signer, 12)));
}

std::string derive_mint_address(std::string_view mint_authority, std::uint8_t decimals) {
  return token_derived_address({"qmx:mint:", mint_authority, token_decimals_byte(decimals)});
}

std::string derive_symbol_mint_address(std::string_view mint_authority, std::string_view symbol,
                                       std::uint8_t decimals) {
  const std::string upper = unicode_upper(symbol);
  return token_derived_address({"qmx:mint:v2:", mint_authority, ":", upper, ":", token_decimals_byte(decimals)});
}

std::string derive_token_account_address(std::string_view owner, std::string_view mint) {
  return token_derived_address({"qmx:ata:", owner, ":", mint});
}

std::string unicode_upper(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toUpper(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool is_symbol_text(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

Result<std::string> process_token_instruction(TokenProgramState& state, TokenInstruction instruction,
                                              std::string_view signer) {
  return std::visit(TokenProgramRun(state, signer), instruction);
}

}  // namespace velta::contract
