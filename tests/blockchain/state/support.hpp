#pragma once
// Blocks and a chain state for the chain-state tests.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "testing/captured_log.hpp"

namespace velta::blockchain::test {

using test_support::CapturedLog;

// A 64-digit hex hash unique to `n` within `space` (tests pick their own space so process-wide
// caches never see one test's hashes in another).
inline std::string hex_hash(std::uint64_t n, std::uint64_t space = 0) {
  return fmt::format("{:016x}{:048x}", space, n);
}

// A block with a body (non-empty poh), linked to `parent`.
inline Block body_block(std::uint64_t index, std::uint64_t slot, std::string hash, std::string parent) {
  Block b;
  b.index = index;
  b.slot = slot;
  b.hash = std::move(hash);
  b.previous_hash = std::move(parent);
  b.poh = "poh";
  b.timestamp = 1000 + slot;
  return b;
}

// The header-only form of a block: no transactions, no roots, no poh or signature.
inline Block header_only(Block b) {
  b.transactions.clear();
  b.tx_root.clear();
  b.state_root.reset();
  b.poh.clear();
  b.signature.clear();
  return b;
}

// A chain state the test owns, and its write guard.
struct ChainFixture {
  ChainLock lock;
  ChainWriteGuard write() { return std::move(*lock.try_write()); }
  ChainReadGuard read() { return std::move(*lock.try_read()); }
};

}  // namespace velta::blockchain::test
