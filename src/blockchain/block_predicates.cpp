#include "blockchain/block_predicates.hpp"

#include <algorithm>

namespace velta::blockchain {

bool is_header_only(const Block& block) {
  const bool zero_root =
      block.tx_root.empty() ||
      (block.tx_root.size() == 64 && std::all_of(block.tx_root.begin(), block.tx_root.end(), [](char c) { return c == '0'; }));
  return block.transactions.empty() && zero_root && !block.state_root && block.poh.empty() && block.signature.empty();
}

std::string_view short_hash(std::string_view text) { return text.substr(0, 8); }

bool is_null_hash(std::string_view text) { return text.find_first_not_of('0') == std::string_view::npos; }

bool is_null_parent_hash(std::string_view hash) {
  return hash.empty() || (hash.size() == 64 && hash.find_first_not_of('0') == std::string_view::npos);
}

std::optional<std::string> block_parent_link(const Block& block) {
  if (!is_null_parent_hash(block.previous_hash)) return block.previous_hash;
  if (!is_null_parent_hash(block.parent_hash)) return block.parent_hash;
  return std::nullopt;
}

}  // namespace velta::blockchain
