#pragma once
// Small shared helpers of the block store: the ledger-slot clock check, a timer that warns on
// slow sections, the transaction-visibility settle setting, the snapshot key prefixes and the
// text of the disabled-commit refusal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/clock.hpp"

namespace velta::blockchain {

// A ledger slot more than this many slots ahead of the wall-clock slot is suspicious.
inline constexpr std::uint64_t kLedgerSlotDriftLimit = 600;

inline constexpr std::string_view kCanonicalCommitsDisabledError =
    "canonical ledger commits are disabled until a verified snapshot restore completes";

// What the ledger-slot check uses of the slot clock; every member may be empty.
struct LedgerSlotClock {
  std::function<std::optional<std::uint64_t>()> genesis_time_us;
  std::function<std::uint64_t()> slot_duration_ms;
  // Raises the slot manager's slot to a trusted ledger tip and persists it.
  std::function<void(std::uint64_t slot, std::string_view source)> seed_slot_from_ledger_tip;
};
// Installs the process-wide clock hooks (start-up, once the slot manager exists).
void set_ledger_slot_clock(LedgerSlotClock clock);

// Warns once per episode ("[CONSENSUS CLOCK] Materialized ledger slot ...") while the slot
// is more than 600 slots ahead of the wall-clock slot, then hands the slot to the slot
// manager. Returns the slot.
std::uint64_t materialize_ledger_slot(const LedgerSlotClock& clock, std::uint64_t slot, std::string_view source);
std::uint64_t materialize_ledger_slot(std::uint64_t slot, std::string_view source);
inline std::uint64_t note_materialized_ledger_slot(std::uint64_t slot, std::string_view source) {
  return materialize_ledger_slot(slot, source);
}
// Clears the once-per-episode mark; for tests.
void reset_clock_ahead_warning_for_testing();

// VELTA_TX_BLOCK_VISIBILITY_SETTLE_US, trimmed, "+"-prefixed digits allowed: at most
// 200,000; 20,000 when unset or invalid. Read at every call.
std::uint64_t tx_block_visibility_settle_us();

// Measures from its creation; check() warns "[hotpath] {} took {} ms (threshold {} ms)" under
// the observability target when the elapsed time reached the threshold.
class HotpathTimer {
 public:
  HotpathTimer(std::string label, std::chrono::milliseconds threshold)
      : label_(std::move(label)), start_(util::monotonic_now()), threshold_(threshold) {}
  std::chrono::nanoseconds check() const;

 private:
  std::string label_;
  util::MonotonicClock::time_point start_;
  std::chrono::milliseconds threshold_;
};
using HotPathTimer = HotpathTimer;

bool is_snapshot_ancestry_key(ByteView key);   // begins with "snapshot_ancestry_tx:v1:"
bool is_snapshot_permanent_key(ByteView key);  // begins with "snapshot_permanent_tx:v1:"

}  // namespace velta::blockchain
