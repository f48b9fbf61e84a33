#pragma once
// One EVM log as the node keeps it: the emitting address, topics and data, with the
// transaction hash text, the transaction's position among the block's EVM contract
// transactions, the log's index in the block, the block's height and hash.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/compact.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

struct StoredEvmLog {
  std::array<std::uint8_t, 20> address{};
  std::vector<std::array<std::uint8_t, 32>> topics;
  Bytes data;
  std::string tx_hash;
  std::uint64_t tx_index = 0;
  std::uint64_t log_index = 0;
  std::uint64_t block_number = 0;
  std::string block_hash;
  bool operator==(const StoredEvmLog&) const = default;
};
template <class V, codec::RecordOf<StoredEvmLog> T>
void compact_fields(V& v, T& x) {
  v(x.address, x.topics, x.data, x.tx_hash, x.tx_index, x.log_index, x.block_number, x.block_hash);
}

}  // namespace velta::blockchain
