#pragma once
// Predicates of the chain code over a block, and the short form of hashes in its messages.
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"

namespace velta::blockchain {

// A proposal header, never a materialized block: no transactions, a tx_root that is empty
// or 64 zeros (either letter case is irrelevant for digits), no state_root, empty poh and
// empty signature.
bool is_header_only(const Block& block);
// Not header-only.
inline bool block_has_body(const Block& block) { return !is_header_only(block); }
// May be replaced in place by the full block of the same hash: header-only or a snapshot stub.
inline bool is_placeholder(const Block& block) { return block.is_snapshot_stub || is_header_only(block); }
// Materialized: has a body and is not a snapshot stub.
inline bool is_materialized(const Block& block) { return !block.is_snapshot_stub && block_has_body(block); }
inline bool block_has_materialized_body(const Block& block) { return is_materialized(block); }
// The names the vote path uses for the same two rules.
inline bool block_body_is_empty(const Block& block) { return is_header_only(block); }
inline bool block_has_full_body(const Block& block) { return is_materialized(block); }

// The first eight characters of a hash or key (the whole text when shorter).
std::string_view short_hash(std::string_view text);

// Only '0' characters (the empty text included): a null hash.
bool is_null_hash(std::string_view text);

// Empty, or exactly 64 '0' characters: the parent of the genesis block.
bool is_null_parent_hash(std::string_view hash);

// The parent's hash: previous_hash unless it is null, else parent_hash unless it is null,
// else nothing.
std::optional<std::string> block_parent_link(const Block& block);

}  // namespace velta::blockchain
