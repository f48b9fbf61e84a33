#pragma once
// A block commit begun and not finished (`pending_block_commits` column family, key
// "commit_{index}"), and its compact form.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "account/account_data.hpp"
#include "codec/compact.hpp"
#include "util/bytes.hpp"

namespace velta::storage {

struct PendingBlockCommit {
  std::string label;
  std::uint64_t block_index = 0;
  Bytes block_bytes;  // the compact Block record; empty when the block is in `blocks`
  std::vector<std::pair<std::string, account::AccountData>> account_updates;
  bool operator==(const PendingBlockCommit&) const = default;
};
template <class V, codec::RecordOf<PendingBlockCommit> T>
void compact_fields(V& v, T& x) {
  v(x.label, x.block_index, x.block_bytes, x.account_updates);
}

}  // namespace velta::storage
