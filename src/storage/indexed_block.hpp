#pragma once
// The indexer's entry for one stored block (`indexes` column family, key "idx_blk:" and
// the height big-endian), and its compact form.
#include <cstdint>
#include <string>

#include "codec/compact.hpp"

namespace velta::storage {

struct IndexedBlock {
  std::uint64_t height = 0;
  std::uint64_t slot = 0;
  std::string hash;
  std::string parent_hash;
  std::uint32_t tx_count = 0;
  std::string leader_pubkey;
  std::uint64_t timestamp = 0;
  std::uint64_t total_fees = 0;  // wrapping sum of the transactions' fees
  bool operator==(const IndexedBlock&) const = default;
};
template <class V, codec::RecordOf<IndexedBlock> T>
void compact_fields(V& v, T& x) {
  v(x.height, x.slot, x.hash, x.parent_hash, x.tx_count, x.leader_pubkey, x.timestamp, x.total_fees);
}

}  // namespace velta::storage
