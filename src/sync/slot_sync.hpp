#pragma once
// Slot synchronisation from peers: one quorum pass over the connected peers' slots
// (startup_slot_sync), the step that applies a slot to every slot source
// (update_slot_sources), the start-up driver with its retries and bounds, the six extended
// passes after start-up and the background loop that follows peers ahead of this node. Every
// move goes through the slot manager's guard; the BFT engine's finalized slot is never touched.
// Also the emergency slot synchronisation over HTTP that start-up runs before them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "node/config.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::sync {

class SlotManager;

inline constexpr std::uint64_t kStartupDriftLimit = 50'000;
inline constexpr std::uint64_t kRuntimeDriftLimit = 800;
inline constexpr std::uint64_t kHardDriftCeiling = 50'000;
inline constexpr std::uint64_t kStartupJumpLimit = 50'000;
inline constexpr std::uint64_t kRuntimeJumpLimit = 10'000;
inline constexpr std::uint64_t kOutlierThreshold = 100;
inline constexpr std::uint64_t kOutlierPullBack = 50;
inline constexpr std::uint64_t kAgreementTolerance = 5;
inline constexpr std::size_t kGentlePeers = 3;
inline constexpr auto kStartupAttemptTimeout = std::chrono::seconds(12);
inline constexpr auto kStartupSyncDeadline = std::chrono::seconds(18);
inline constexpr auto kStartupSyncOuterBound = std::chrono::seconds(20);
inline constexpr auto kExtendedSyncPause = std::chrono::seconds(20);
inline constexpr int kStartupAttempts = 3;
inline constexpr int kExtendedPasses = 6;

// SLOT_QUORUM_FRACTION as a decimal number; 0.5 when unset or unparsable.
double slot_quorum_fraction();
// ceil(n * fraction) with saturation (negative or not-a-number: 0), at least 1.
std::uint64_t slot_quorum_required(std::size_t answers, double fraction);

// The figures of one pass over sorted answers.
struct SlotQuorumEval {
  std::uint64_t candidate = 0;
  std::uint64_t required = 0;
  std::uint64_t agreeing = 0;
  std::uint64_t ahead = 0;
  std::uint64_t drift_limit = 0;
  bool drift_exceeded = false;
};
SlotQuorumEval evaluate_slot_quorum(const std::vector<std::uint64_t>& sorted_answers, std::uint64_t current,
                                    double fraction, bool startup_mode);

// Local slot 0 or STARTUP_SYNC set.
bool slot_sync_startup_mode(std::uint64_t current);

// Sets the STARTUP_SYNC cell for its lifetime and restores the previous value on every exit
// (cancellation included). A guard given no value leaves a set cell as it is.
class ScopedStartupSyncMode {
 public:
  explicit ScopedStartupSyncMode(std::optional<std::string> value);
  ~ScopedStartupSyncMode();
  ScopedStartupSyncMode(const ScopedStartupSyncMode&) = delete;
  ScopedStartupSyncMode& operator=(const ScopedStartupSyncMode&) = delete;

 private:
  std::optional<std::string> previous_;
};

// One peer to ask: its id and the query of its slot.
struct SlotPeer {
  std::string id;
  std::function<runtime::Task<Result<std::uint64_t, std::string>>()> query;
};

// What the slot synchroniser reaches; SlotSync::process fills the node's.
struct SlotSync {
  std::function<runtime::Task<std::uint64_t>()> current_slot;
  std::function<std::vector<SlotPeer>()> peers;
  std::function<runtime::Task<Status>(std::uint64_t target)> update_slot_sources;
  // Aligns the BFT engine's slot clock with the local slot (start-up driver step).
  std::function<runtime::Task<void>(std::uint64_t slot)> sync_bft;
  std::uint64_t interval_secs = 10;

  // The global slot manager (else the chain's and the file's slot), the connected QUIC
  // peers of the peer registry, and the apply step over the manager, `chain` and `engine`.
  static std::shared_ptr<SlotSync> process(std::shared_ptr<blockchain::ChainLock> chain, vornic::EngineHandle engine);
};

// One quorum pass: true when the slot moved (or the apply step ran), false when there was
// nothing to do, else the error text.
runtime::Task<Result<bool, std::string>> startup_slot_sync(const SlotSync& sync);

// The apply step toward `target`: the jump check, the manager's guard, the chain-state slot
// (lock taken only when free), the BFT engine's slot clock and the slot state file.
struct SlotSources {
  std::shared_ptr<SlotManager> manager;
  std::shared_ptr<blockchain::ChainLock> chain;
  vornic::EngineHandle engine;
  std::function<Status(std::uint64_t slot)> persist;
};
runtime::Task<Status> update_slot_sources(std::uint64_t current, std::uint64_t target, SlotSources sources);

// Moves the engine's slot clock forward to `slot` (never back); the finalized slot is left to
// the votes. `finalized` only fills the log line.
runtime::Task<void> sync_bft_to_network_slot(vornic::EngineHandle engine, std::uint64_t slot, std::uint64_t finalized);

// One tick of the background loop.
runtime::Task<void> aggressive_slot_sync_tick(const SlotSync& sync);

// The start-up driver: up to three passes (12 s each, 18 s in all), the BFT alignment, then
// the background loop and the extended passes in `tasks`.
runtime::Task<void> initialize_startup_slot_sync(std::shared_ptr<SlotSync> sync, runtime::TaskGroup& tasks);
void start_background_slot_sync(std::shared_ptr<SlotSync> sync, runtime::TaskGroup& tasks);
runtime::Task<void> extended_slot_sync_task(std::shared_ptr<SlotSync> sync);

// ---- Emergency slot synchronisation over HTTP ----

struct SlotEndpoint {
  std::string name;
  std::string base_url;
  bool operator==(const SlotEndpoint&) const = default;
};
// One per bootstrap node ("Bootstrap-{i}", its http port, else quic - 100 on 16 bits), else
// "Local-1" at http://127.0.0.1:8901.
std::vector<SlotEndpoint> emergency_slot_endpoints(const node::NodeConfig& config);
// The slot in a "/slot" body: a trimmed unsigned number, else JSON "current_slot" then "slot".
std::optional<std::uint64_t> parse_slot_body(std::string_view body, bool allow_bare_number);
// The lower median of the sorted answers (empty: none), with the analysis lines.
std::optional<std::uint64_t> emergency_consensus_slot(std::vector<std::uint64_t> answers);
runtime::Task<Result<std::uint64_t, std::string>> query_node_slot(std::string base_url);
// Asks every endpoint, applies the lower median through `manager`'s guard and persists the
// manager's slot through `persist`.
runtime::Task<Status> emergency_slot_sync(std::vector<SlotEndpoint> endpoints, std::shared_ptr<SlotManager> manager,
                                          std::function<Status(std::uint64_t)> persist);

}  // namespace velta::sync
