#pragma once
// The published chain head: three slot values that block storage, snapshot restore and
// finality updates republish, readable without a lock; and the anchor slot of admission
// checks worked out from it.
#include <atomic>
#include <cstdint>
#include <optional>

namespace velta::blockchain {

struct ChainHeadSlots {
  std::uint64_t latest_slot = 0;
  std::uint64_t finalized_slot = 0;
  std::uint64_t committed_slot = 0;
};

// Absent until first published. Each slot is its own atomic: a reader racing a publish
// may see some old and some new values, each of them a value that was published.
class ChainHeadSnapshot {
 public:
  void publish(const ChainHeadSlots& slots) noexcept;
  std::optional<ChainHeadSlots> read() const noexcept;

 private:
  std::atomic<std::uint64_t> latest_slot_{0};
  std::atomic<std::uint64_t> finalized_slot_{0};
  std::atomic<std::uint64_t> committed_slot_{0};
  std::atomic<bool> published_{false};
};

// The process-wide snapshot.
ChainHeadSnapshot& chain_head_snapshot();

// What the anchor rule reads of the chain state (taken under its lock by the caller).
struct ChainStateSlots {
  std::uint64_t latest_slot = 0;
  std::uint64_t finalized_slot = 0;
  std::uint64_t committed_slot = 0;
  std::optional<std::uint64_t> last_block_slot;  // slot of the in-memory chain's last block
};

// The largest of `hint`, the chain state's slots (when given) and the published head's
// three slots (when published).
std::uint64_t admission_anchor_slot(std::uint64_t hint, const std::optional<ChainStateSlots>& chain,
                                    const ChainHeadSnapshot& head = chain_head_snapshot());

}  // namespace velta::blockchain
