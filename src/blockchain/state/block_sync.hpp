#pragma once
// Serving a slot range of blocks to a peer (the QUIC block-range request) or an HTTP client
// (GET /api/blocks_by_slot): the canonical blocks of the range, the unverified local blocks
// when the operator allows them, the provable parents before them, cut where the parent
// links break. One routine for both callers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"

namespace velta::storage {
class DaridArozer;
}

namespace velta::blockchain {

class Blockchain;

// Slots a QUIC block-range request covers, and the blocks it gets at most.
inline constexpr std::uint64_t kQuicBlockRangeSlots = 200;
// Blocks an HTTP blocks-by-slot reply holds at most.
inline constexpr std::uint64_t kHttpBlockRangeLimit = 2000;
// Parent look-ups before the served run.
inline constexpr std::size_t kServeParentSteps = 2048;
inline constexpr const char* kServeFallbackSwitch = "VELTA_BLOCK_SERVE_UNVERIFIED_LOCAL_FALLBACK";

// An immutable copy of the chain state's window that serving requests share.
struct ServingChain {
  std::vector<Block> blocks;  // oldest first
  // Blocks whose transactions the window released; the served copy reads them back.
  std::unordered_set<std::string> released;
};
// Taken under the caller's read guard.
std::shared_ptr<const ServingChain> serving_chain_snapshot(const Blockchain& chain);

// The switch at each call: trimmed, ASCII lower-cased, one of "1", "true", "yes", "on".
bool serve_fallback_enabled();

// The blocks to serve for slots [from, end): at most `max`, each after its parent, linked.
// Apart from prepended parents (slot at or above `from`) every block lies in the range.
// `ledger` (may be null) gives the ledger blocks by height and the fallback scan; the
// database gives the walk's and the parents' look-ups by hash. Never fails: a store read that
// fails counts as not found.
runtime::Task<std::vector<Block>> serve_blocks_by_slot(std::string label, std::uint64_t from, std::uint64_t end,
                                                       std::uint64_t max, std::shared_ptr<const ServingChain> chain,
                                                       std::shared_ptr<const storage::Database> database,
                                                       std::shared_ptr<storage::DaridArozer> ledger);

// A QUIC RequestBlockRange of `peer` under the stream handler's `label`: slots
// [from, min(from + 200, to)), at most 200 blocks, with the request and reply log lines. The
// caller sends them as a ResyncResponse.
runtime::Task<std::vector<Block>> serve_quic_block_range(std::string label, std::string peer, std::uint64_t from,
                                                         std::uint64_t to, std::shared_ptr<const ServingChain> chain,
                                                         std::shared_ptr<const storage::Database> database,
                                                         std::shared_ptr<storage::DaridArozer> ledger);

}  // namespace velta::blockchain
