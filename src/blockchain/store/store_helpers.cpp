#include "blockchain/store/store_helpers.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

constexpr std::string_view kObservabilityLogTarget = "velta_blockchain::observability";
constexpr std::string_view kStoreHelpersLogTarget = "velta_blockchain::blockchain";

std::atomic<bool> g_clock_ahead_warned{false};

struct LedgerSlotClockCell {
  std::mutex mutex;
  LedgerSlotClock clock;
};

LedgerSlotClockCell& ledger_slot_clock_cell() {
  static LedgerSlotClockCell cell;
  return cell;
}

bool store_key_has_prefix(ByteView key, std::string_view prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

void set_ledger_slot_clock(LedgerSlotClock clock) {
  LedgerSlotClockCell& cell = ledger_slot_clock_cell();
  std::lock_guard lock(cell.mutex);
  cell.clock = std::move(clock);
}

std::uint64_t materialize_ledger_slot(const LedgerSlotClock& clock, std::uint64_t slot, std::string_view source) {
  const std::optional<std::uint64_t> genesis_us = clock.genesis_time_us ? clock.genesis_time_us() : std::nullopt;
  if (genesis_us) {
    const auto now_us = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(
                                      util::wall_now().time_since_epoch())
                                      .count()));
    const std::uint64_t slot_ms = std::max<std::uint64_t>(clock.slot_duration_ms ? clock.slot_duration_ms() : 1, 1);
    const std::uint64_t wall = *genesis_us < now_us ? ((now_us - *genesis_us) / 1000) / slot_ms : 0;
    if (slot > wall + kLedgerSlotDriftLimit) {
      if (!g_clock_ahead_warned.exchange(true)) {
        VLOG_WARN(kStoreHelpersLogTarget,
                  "[CONSENSUS CLOCK] Materialized ledger slot {} from {} is ahead of wall={} drift_limit={}; "
                  "preserving the committed tip and pausing PoH production until wall clock catches up",
                  slot, source, wall, kLedgerSlotDriftLimit);
      }
    } else {
      g_clock_ahead_warned.store(false);
    }
  }
  if (clock.seed_slot_from_ledger_tip) clock.seed_slot_from_ledger_tip(slot, source);
  return slot;
}

std::uint64_t materialize_ledger_slot(std::uint64_t slot, std::string_view source) {
  LedgerSlotClock clock;
  {
    LedgerSlotClockCell& cell = ledger_slot_clock_cell();
    std::lock_guard lock(cell.mutex);
    clock = cell.clock;
  }
  return materialize_ledger_slot(clock, slot, source);
}

void reset_clock_ahead_warning_for_testing() { g_clock_ahead_warned.store(false); }

std::uint64_t tx_block_visibility_settle_us() {
  return std::min<std::uint64_t>(
      util::env_unsigned<std::uint64_t>("VELTA_TX_BLOCK_VISIBILITY_SETTLE_US", 20'000, util::Trim::yes), 200'000);
}

std::chrono::nanoseconds HotpathTimer::check() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(util::monotonic_now() - start_);
  if (elapsed >= threshold_) {
    VLOG_WARN(kObservabilityLogTarget, "[hotpath] {} took {} ms (threshold {} ms)", label_,
              std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), threshold_.count());
  }
  return elapsed;
}

bool is_snapshot_ancestry_key(ByteView key) { return store_key_has_prefix(key, "snapshot_ancestry_tx:v1:"); }
bool is_snapshot_permanent_key(ByteView key) { return store_key_has_prefix(key, "snapshot_permanent_tx:v1:"); }

}  // namespace velta::blockchain
