#pragma once
// One erasure-coded piece of a block, and its compact form.
#include <cstdint>
#include <optional>

#include "codec/compact.hpp"
#include "util/bytes.hpp"

namespace velta::shred {

struct Shred {
  Hash32 block_hash{};
  std::uint64_t slot = 0;
  std::uint32_t index = 0;
  bool is_data = false;
  bool is_last = false;
  Bytes data;
  std::optional<std::uint64_t> original_size;
  bool operator==(const Shred&) const = default;
};
template <class V, codec::RecordOf<Shred> T>
void compact_fields(V& v, T& x) {
  v(x.block_hash, x.slot, x.index, x.is_data, x.is_last, x.data, x.original_size);
}

}  // namespace velta::shred
