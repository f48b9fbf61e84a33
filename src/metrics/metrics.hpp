#pragma once
// The node's operating figures: process-wide atomic cells that the subsystems update in
// place when an event happens, and the renderer that writes them as one document in the
// Prometheus text exposition format 0.0.4, family by family in a fixed order.
//
//   metrics::metric_cells().votes_received_total.add();
//   metrics::metric_cells().finalized_slot.store_max(slot);

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace velta::metrics {

// One unsigned 64-bit counter or gauge. Every update is one atomic operation on one word.
class Cell {
 public:
  constexpr Cell() noexcept = default;
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void store(std::uint64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  // Stores `v` and returns the value it replaced.
  std::uint64_t exchange(std::uint64_t v) noexcept { return value_.exchange(v, std::memory_order_relaxed); }
  // Raises the value to `v` when it is lower.
  void store_max(std::uint64_t v) noexcept {
    std::uint64_t cur = value_.load(std::memory_order_relaxed);
    while (cur < v && !value_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }
  std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Upper bounds of the histograms, in milliseconds.
inline constexpr std::array<std::uint64_t, 14> kConsensusRoundBoundsMs = {
    10, 25, 50, 75, 100, 150, 250, 400, 600, 1000, 1500, 2500, 4000, 6000};
inline constexpr std::array<std::uint64_t, 10> kMempoolBatchBoundsMs = {5,   10,  25,   50,   100,
                                                                        250, 500, 1000, 2500, 5000};
inline constexpr std::array<std::uint64_t, 10> kBlockProcessingBoundsMs = {1,  2,   5,   10,  20,
                                                                           50, 100, 250, 500, 1000};
inline constexpr std::size_t kMaxHistogramBounds = 14;

// Per-bucket (not cumulative) counts for a fixed list of bounds, with count and sum cells.
struct Histogram {
  constexpr explicit Histogram(std::span<const std::uint64_t> b) noexcept : bounds(b) {}
  std::span<const std::uint64_t> bounds;
  std::array<Cell, kMaxHistogramBounds> buckets;  // the first bounds.size() are used
  Cell count;
  Cell sum;
};

// Reasons of the fee-rejection samples, in document order.
enum class FeeRejectionReason : std::uint8_t {
  insufficient_balance,
  low_priority,
  invalid,
  duplicate,
  fee_too_low,
  other
};
inline constexpr std::array<std::string_view, 6> kFeeRejectionReasons = {
    "insufficient_balance", "low_priority", "invalid", "duplicate", "fee_too_low", "other"};

inline constexpr std::string_view kBuildVersion = "0.1.0";
inline constexpr std::string_view kBuildGitHash = "unknown";

// Every cell of the document, named as its metric family. The count of suppressed log
// lines is kept by the throttled logging (util/throttle.hpp), the uptime by StartInstant.
struct MetricCells {
  constexpr MetricCells() noexcept = default;
  MetricCells(const MetricCells&) = delete;
  MetricCells& operator=(const MetricCells&) = delete;

  Cell& fee_rejections(FeeRejectionReason reason) noexcept {
    return fee_rejection_reasons[static_cast<std::size_t>(reason)];
  }

  // Node, fees and build.
  Cell incoming_transactions_total;
  Cell processed_transactions_total;
  Cell blocks_mined_total;
  Cell fee_rejections_total;
  Cell base_fee_per_cu;
  Cell evidence_backlog;
  Cell finalized_slot;
  Cell memory_rss_bytes;

  // Timings of the last non-empty block apply and canonical commit (gauges).
  Cell block_apply_last_index;
  Cell block_apply_last_transactions;
  Cell block_apply_state_load_microseconds;
  Cell block_apply_validation_microseconds;
  Cell block_apply_execution_microseconds;
  Cell block_apply_root_microseconds;
  Cell block_apply_total_microseconds;
  Cell block_commit_preflight_microseconds;
  Cell block_commit_apply_microseconds;
  Cell block_commit_state_batch_microseconds;
  Cell block_commit_canonical_microseconds;
  Cell block_commit_persistence_tail_microseconds;
  Cell block_commit_consensus_microseconds;
  Cell block_commit_total_microseconds;

  // Consensus and block propagation.
  Cell proposals_received_total;
  Cell votes_received_total;
  Cell block_requests_sent_total;
  Cell block_responses_sent_total;
  Cell orphan_parents_requested_total;
  Cell validator_skew_rejects_total;
  Cell block_requests_deduped_total;
  Cell block_requests_in_flight;
  Cell block_response_chain_blocks_total;
  Cell finalizations_total;
  Cell leader_changes_total;
  Cell validator_refresh_failures_total;
  Cell missed_slots_total;
  Cell finalization_lag_slots;
  Cell active_forks;
  Histogram consensus_round_duration_ms{kConsensusRoundBoundsMs};
  Cell slash_events_total;
  Cell slash_active_stake_slashed_total;
  Cell active_quic_connections;

  // Mempool, rewards and slot sync.
  Cell mempool_evictions_total;
  Cell mempool_per_account_evictions_total;
  Cell mempool_rejections_capacity_total;
  Cell mempool_rejections_account_limit_total;
  Cell mempool_rejections_duplicate_total;
  Cell mempool_rejections_fee_total;
  Cell mempool_high_water_size;
  Cell mempool_config_max_size;
  Cell mempool_config_ttl_secs;
  Cell mempool_config_per_account_limit;
  Cell mempool_gc_removed_total;
  Histogram mempool_batch_time_ms{kMempoolBatchBoundsMs};
  Histogram block_processing_time_ms{kBlockProcessingBoundsMs};
  Cell rewards_distributed_total;
  Cell last_rewarded_slot;
  Cell slot_drift_rejections_total;
  Cell slot_quorum_failures_total;
  Cell handshake_failures_total;

  // Block production, QUIC sends, HTTP relay and the adaptive transaction cap.
  Cell prod_last_slot;
  Cell prod_blocks_produced_total;
  Cell prod_blocks_failed_total;
  Cell prod_not_leader_skips_total;
  Cell prod_gating_blocked_total;
  Cell prod_sync_gap_skips_total;
  Cell prod_finalization_lag_blocked_total;
  Cell prod_loop_iterations_total;
  Cell cached_block_height;
  Cell quic_fanout_backpressure_drops_total;
  Cell quic_stream_open_timeouts_total;
  Cell quic_stream_write_timeouts_total;
  Cell quic_stream_send_successes_total;
  Cell http_tx_relay_batches_total;
  Cell http_tx_relay_transactions_total;
  Cell http_tx_relay_queue_full_total;
  Cell adaptive_tx_cap_current;
  Cell adaptive_tx_cap_increases_total;
  Cell adaptive_tx_cap_decreases_total;

  // Node state read by the consensus side and the status reports (not written to the document).
  Cell local_latest_slot;  // highest slot placed in the in-memory chain
  Cell blocks_behind;      // sync backlog in blocks (sync/sync_status.hpp owns the writes)
  // The production loop's heartbeat time (Unix seconds, 0 = none yet), the current is-leader
  // flag, the last skip reason code and the finalized slot its gates last worked with.
  Cell prod_last_timestamp;
  Cell prod_is_leader;
  Cell prod_skip_reason;
  Cell finalized_slot_at_production;
  // What the rejoin guard last saw of its peers: highest and finalized slot, and the Unix
  // second of the finalized observation (0 = never).
  Cell peer_highest_slot;
  Cell peer_finalized_slot;
  Cell peer_finalized_observed_at;

  std::array<Cell, kFeeRejectionReasons.size()> fee_rejection_reasons;
};

// The process-wide cells.
MetricCells& metric_cells() noexcept;

// The instant uptime counts from: taken on the first call of elapsed_seconds().
class StartInstant {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // An empty clock reads the monotonic clock.
  explicit StartInstant(Clock clock = {});
  // Whole seconds since the start instant (0 on the first call).
  std::uint64_t elapsed_seconds();

 private:
  std::chrono::steady_clock::time_point now() const;
  Clock clock_;
  std::once_flag once_;
  std::chrono::steady_clock::time_point start_{};
};

// The process-wide document: the process-wide cells, uptime since the first render.
std::string render_prometheus_metrics();
// The document for the given cells and figures. Each cell is read once, when its family is
// written; writers may go on meanwhile, so families may come from different moments.
std::string render_prometheus_metrics(const MetricCells& cells, std::uint64_t uptime_seconds,
                                      const std::atomic<std::uint64_t>& throttled_logs_suppressed);

// Metrics of the account store. They are kept beside the document and not written into it.
struct NamedCell {
  std::string_view name;
  std::string_view help;
  Cell cell;
};
struct AccountCacheMetrics {
  NamedCell size{"account_cache_size", "Current number of entries in account cache", {}};  // gauge
  NamedCell hits{"account_cache_hits", "Number of cache hits for account lookups", {}};
  NamedCell misses{"account_cache_misses", "Number of cache misses for account lookups", {}};
  NamedCell deserialization_failures{
      "account_deserialization_failures", "Number of account deserialization failures", {}};
};
AccountCacheMetrics& account_cache_metrics() noexcept;

}  // namespace velta::metrics
