#pragma once
// The shreds one QUIC connection delivers, collected by block until 64 distinct indexes of a
// block are held and it rebuilds. At most 256 incomplete blocks (the one with the least
// progress makes room) and a memory of the last 512 completed blocks, whose late shreds are
// dropped. Shreds outside the layout (index 96 or more, more than 8,192 data bytes) are
// refused before they are stored.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "blockchain/block.hpp"
#include "shred/shred.hpp"
#include "util/bytes.hpp"

namespace velta::network {

inline constexpr std::size_t kShredReceiverMaxIncomplete = 256;
inline constexpr std::size_t kShredReceiverCompletedMemory = 512;

struct ShredStored {};
struct ShredRefused {};
struct ShredFailed {
  std::string error;
};
using ShredInsert = std::variant<ShredStored, ShredRefused, ShredFailed, blockchain::Block>;

class ShredReceiver {
 public:
  // One insertion step; the rebuild runs on the calling thread (callers keep it off the
  // coroutine workers).
  ShredInsert insert(shred::Shred shred);

  std::size_t incomplete_blocks() const;

 private:
  mutable std::mutex mutex_;
  std::map<Hash32, std::map<std::uint32_t, shred::Shred>> incomplete_;
  std::set<Hash32> completed_;
  std::deque<Hash32> completion_order_;
};

}  // namespace velta::network
