#pragma once
// A block waiting for its parent, for the orphan pool and collector tests.
#include <cstdint>
#include <string>

#include "blockchain/block.hpp"

namespace velta::blockchain::test {

inline Block orphan_block(std::string hash, std::string parent, std::uint64_t index, std::uint64_t slot = 10) {
  Block b;
  b.hash = std::move(hash);
  b.previous_hash = std::move(parent);
  b.index = index;
  b.slot = slot;
  b.poh = "poh";
  return b;
}

}  // namespace velta::blockchain::test
