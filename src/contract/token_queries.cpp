#include "contract/token_queries.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velta::contract {

std::vector<const TokenAccount*> token_accounts_by_owner(const TokenProgramState& state, std::string_view owner) {
  std::vector<const TokenAccount*> out;
  for (const auto& [address, account] : state.accounts) {
    if (account.owner == owner) out.push_back(&account);
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace velta::contract
