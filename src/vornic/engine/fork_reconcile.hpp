#pragma once
// Finalized (slot, hash) pairs that the node cannot publish yet: they are parked in the
// engine's deferred_finalized_slots map and, the first time a pair is parked, the repair that
// suits the gap to the local tip is requested from the auto-heal service.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/set_once.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr std::uint64_t TARGETED_REPAIR_WINDOW_SLOTS = 64;
inline constexpr std::size_t DEFERRED_FINALIZED_MAX_ENTRIES = 4'096;
inline constexpr std::uint64_t FINALITY_TRIGGER_SPACING_SECS = 30;
inline constexpr std::uint64_t DEFERRAL_LOG_SPACING_SECS = 5;

// The messages of the auto-heal service's event channel.
struct MissingFinalizedBlock {
  std::string hash;
  std::uint64_t slot = 0;
  bool operator==(const MissingFinalizedBlock&) const = default;
};
struct ManualRepair {
  std::string reason;
  bool operator==(const ManualRepair&) const = default;
};
using AutoHealEvent = std::variant<MissingFinalizedBlock, ManualRepair>;
using AutoHealSender = std::shared_ptr<runtime::Channel<AutoHealEvent>>;

// The sending end of the auto-heal channel, installed once by the service at start-up.
inline util::SetOnce<AutoHealSender> AUTO_HEAL_TX{"AUTO_HEAL_TX"};

// Non-blocking sends onto the auto-heal channel; dropped silently without an installed sender
// or when the channel is full or closed.
void report_missing_finalized_block(std::uint64_t slot, const std::string& hash);
void request_manual_repair(const std::string& reason);

// The process-wide stamps (whole Unix seconds) of the last repair trigger and the last
// deferral warning; shared by every engine.
std::atomic<std::uint64_t>& finality_trigger_secs();
std::atomic<std::uint64_t>& deferral_log_secs();

// Parks (slot, hash) unless the slot is already final and, for a new pair, requests the repair
// for the gap slot - local_tip: a fork reconcile at gap 0, a targeted fetch of the block for a
// gap of 1 to 64, a catch-up beyond (reconcile and catch-up share one 30 s spacing). Keeps the
// map bounded (DEFERRED_FINALIZED_MAX_ENTRIES). Always false: nothing was published.
runtime::Task<bool> reconcile_finalized_fork(std::string hash, VornicBft& engine, std::uint64_t slot,
                                             std::uint64_t local_tip);

}  // namespace velta::vornic
