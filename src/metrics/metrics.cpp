#include "metrics/metrics.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "util/throttle.hpp"

namespace velta::metrics {
namespace {

enum class Type : std::uint8_t { counter, gauge, histogram };
enum class Source : std::uint8_t { cell, uptime, fee_rejections, build_info, throttled, histogram };

struct Family {
  std::string_view name;
  Type type;
  std::string_view help;
  Source source;
  Cell MetricCells::*cell = nullptr;
  Histogram MetricCells::*histogram = nullptr;
};

// The document, family by family, in order.
constexpr Family kFamilies[] = {
    {"node_uptime_seconds", Type::counter, "Uptime of the node in seconds", Source::uptime},
    {"incoming_transactions_total", Type::counter, "Total incoming transactions received",
     Source::cell, &MetricCells::incoming_transactions_total},
    {"processed_transactions_total", Type::counter, "Total processed transactions", Source::cell,
     &MetricCells::processed_transactions_total},
    {"blocks_mined_total", Type::counter, "Total number of blocks mined", Source::cell,
     &MetricCells::blocks_mined_total},
    {"fee_rejections_total", Type::counter,
     "Total number of transactions rejected for insufficient fee", Source::fee_rejections,
     &MetricCells::fee_rejections_total},
    {"base_fee_per_cu", Type::gauge, "Current dynamic base fee per CU", Source::cell,
     &MetricCells::base_fee_per_cu},
    {"evidence_backlog", Type::gauge, "Pending consensus evidence items not yet applied",
     Source::cell, &MetricCells::evidence_backlog},
    {"finalized_slot", Type::gauge, "Last finalized slot as observed by commit pipeline",
     Source::cell, &MetricCells::finalized_slot},
    {"build_info", Type::gauge, "Build and version information for the running binary",
     Source::build_info},
    {"memory_rss_bytes", Type::gauge, "Resident set size (RSS) memory usage in bytes", Source::cell,
     &MetricCells::memory_rss_bytes},
    {"block_apply_last_index", Type::gauge,
     "Block index for the last non-empty apply timing sample", Source::cell,
     &MetricCells::block_apply_last_index},
    {"block_apply_last_transactions", Type::gauge,
     "Transaction count for the last non-empty apply timing sample", Source::cell,
     &MetricCells::block_apply_last_transactions},
    {"block_apply_state_load_microseconds", Type::gauge,
     "State/cache loading time for the last non-empty block apply", Source::cell,
     &MetricCells::block_apply_state_load_microseconds},
    {"block_apply_validation_microseconds", Type::gauge,
     "Signature/replay/anchor validation time for the last non-empty block apply", Source::cell,
     &MetricCells::block_apply_validation_microseconds},
    {"block_apply_execution_microseconds", Type::gauge,
     "Lumet/native/EVM execution time for the last non-empty block apply", Source::cell,
     &MetricCells::block_apply_execution_microseconds},
    {"block_apply_root_microseconds", Type::gauge,
     "Delta and state-root construction time for the last non-empty block apply", Source::cell,
     &MetricCells::block_apply_root_microseconds},
    {"block_apply_total_microseconds", Type::gauge,
     "Total deterministic apply time for the last non-empty block", Source::cell,
     &MetricCells::block_apply_total_microseconds},
    {"block_commit_preflight_microseconds", Type::gauge,
     "Validation, dedup and parent preflight for the last non-empty canonical commit", Source::cell,
     &MetricCells::block_commit_preflight_microseconds},
    {"block_commit_apply_microseconds", Type::gauge,
     "Deterministic apply/cache-reuse portion of the last non-empty canonical commit", Source::cell,
     &MetricCells::block_commit_apply_microseconds},
    {"block_commit_state_batch_microseconds", Type::gauge,
     "Atomic state, delta, commit metadata and transaction-index batch for the last non-empty "
     "canonical commit",
     Source::cell, &MetricCells::block_commit_state_batch_microseconds},
    {"block_commit_canonical_microseconds", Type::gauge,
     "In-memory canonical publication and cache update for the last non-empty commit", Source::cell,
     &MetricCells::block_commit_canonical_microseconds},
    {"block_commit_persistence_tail_microseconds", Type::gauge,
     "Indexer, fabric purge and darid-arozer tail for the last non-empty commit", Source::cell,
     &MetricCells::block_commit_persistence_tail_microseconds},
    {"block_commit_consensus_microseconds", Type::gauge,
     "Fork-choice bookkeeping and tip publication for the last non-empty commit", Source::cell,
     &MetricCells::block_commit_consensus_microseconds},
    {"block_commit_total_microseconds", Type::gauge,
     "Whole store_and_process_block time for the last non-empty canonical commit", Source::cell,
     &MetricCells::block_commit_total_microseconds},
    {"proposals_received_total", Type::counter,
     "Number of proposed blocks received via gossip/uni-stream", Source::cell,
     &MetricCells::proposals_received_total},
    {"votes_received_total", Type::counter, "Number of votes received via gossip/uni-stream",
     Source::cell, &MetricCells::votes_received_total},
    {"block_requests_sent_total", Type::counter,
     "Parent block requests issued (unicast + broadcast fallback)", Source::cell,
     &MetricCells::block_requests_sent_total},
    {"block_responses_sent_total", Type::counter, "Block responses served (unicast)", Source::cell,
     &MetricCells::block_responses_sent_total},
    {"orphan_parents_requested_total", Type::counter, "Orphan parent fetch attempts triggered",
     Source::cell, &MetricCells::orphan_parents_requested_total},
    {"validator_skew_rejects_total", Type::counter,
     "Validator set deltas/snapshots rejected due to epoch skew", Source::cell,
     &MetricCells::validator_skew_rejects_total},
    {"throttled_logs_suppressed_total", Type::counter, "Log lines suppressed by throttling",
     Source::throttled},
    {"block_requests_deduped_total", Type::counter,
     "Block requests skipped due to recent duplicate / in-flight", Source::cell,
     &MetricCells::block_requests_deduped_total},
    {"block_requests_in_flight", Type::gauge,
     "Current number of in-flight (awaiting response) block requests", Source::cell,
     &MetricCells::block_requests_in_flight},
    {"block_response_chain_blocks_total", Type::counter,
     "Total blocks included inside chain (multi-block) responses", Source::cell,
     &MetricCells::block_response_chain_blocks_total},
    {"finalizations_total", Type::counter, "Successful consensus finalizations", Source::cell,
     &MetricCells::finalizations_total},
    {"leader_changes_total", Type::counter,
     "Detected leader identity changes across slots (after filtering instability)", Source::cell,
     &MetricCells::leader_changes_total},
    {"validator_refresh_failures_total", Type::counter,
     "Failures applying validator set refresh deltas/snapshots", Source::cell,
     &MetricCells::validator_refresh_failures_total},
    {"missed_slots_total", Type::counter,
     "Slots where no proposal or finalization occurred within expected window", Source::cell,
     &MetricCells::missed_slots_total},
    {"finalization_lag_slots", Type::gauge,
     "Current lag between network slot and last finalized slot (best effort)", Source::cell,
     &MetricCells::finalization_lag_slots},
    {"active_forks", Type::gauge, "Number of active forks currently tracked by consensus",
     Source::cell, &MetricCells::active_forks},
    {"consensus_round_duration_ms", Type::histogram,
     "Time from first vote observed to finalization or timeout (ms)", Source::histogram, nullptr,
     &MetricCells::consensus_round_duration_ms},
    {"slash_events_total", Type::counter, "Count of applied slashing events (equivocation etc)",
     Source::cell, &MetricCells::slash_events_total},
    {"slash_active_stake_slashed_total", Type::counter,
     "Cumulative active stake slashed (sum of active portions)", Source::cell,
     &MetricCells::slash_active_stake_slashed_total},
    {"active_quic_connections", Type::gauge, "Number of active QUIC peer connections", Source::cell,
     &MetricCells::active_quic_connections},
    {"mempool_evictions_total", Type::counter,
     "Number of global mempool evictions due to capacity replacement", Source::cell,
     &MetricCells::mempool_evictions_total},
    {"mempool_per_account_evictions_total", Type::counter,
     "Number of per-account evictions due to per-account limit replacement", Source::cell,
     &MetricCells::mempool_per_account_evictions_total},
    {"mempool_rejections_capacity_total", Type::counter,
     "Transactions rejected because mempool was at capacity and lower priority", Source::cell,
     &MetricCells::mempool_rejections_capacity_total},
    {"mempool_rejections_account_limit_total", Type::counter,
     "Transactions rejected because sender exceeded per-account limit with insufficient priority",
     Source::cell, &MetricCells::mempool_rejections_account_limit_total},
    {"mempool_rejections_duplicate_total", Type::counter,
     "Transactions rejected due to duplicate signature or key", Source::cell,
     &MetricCells::mempool_rejections_duplicate_total},
    {"mempool_rejections_fee_total", Type::counter,
     "Transactions rejected for insufficient fee (pre-admission economic filter)", Source::cell,
     &MetricCells::mempool_rejections_fee_total},
    {"mempool_high_water_size", Type::gauge, "Maximum observed mempool size since process start",
     Source::cell, &MetricCells::mempool_high_water_size},
    {"mempool_config_max_size", Type::gauge, "Configured maximum resident transactions",
     Source::cell, &MetricCells::mempool_config_max_size},
    {"mempool_config_ttl_secs", Type::gauge,
     "Configured TTL (seconds) for pending pipeline entries", Source::cell,
     &MetricCells::mempool_config_ttl_secs},
    {"mempool_config_per_account_limit", Type::gauge,
     "Configured per-account pending transaction cap", Source::cell,
     &MetricCells::mempool_config_per_account_limit},
    {"mempool_gc_removed_total", Type::counter,
     "Transactions removed by mempool garbage collection (TTL or slot expiry)", Source::cell,
     &MetricCells::mempool_gc_removed_total},
    {"mempool_batch_time_ms", Type::histogram,
     "Time to process a single mempool batch in milliseconds", Source::histogram, nullptr,
     &MetricCells::mempool_batch_time_ms},
    {"block_processing_time_ms", Type::histogram,
     "End-to-end block processing latency in milliseconds", Source::histogram, nullptr,
     &MetricCells::block_processing_time_ms},
    {"rewards_distributed_total", Type::counter,
     "Number of successful per-slot reward distributions", Source::cell,
     &MetricCells::rewards_distributed_total},
    {"last_rewarded_slot", Type::gauge, "Last slot for which rewards were distributed",
     Source::cell, &MetricCells::last_rewarded_slot},
    {"slot_drift_rejections_total", Type::counter,
     "Times a candidate slot exceeded MAX_SLOT_DRIFT safety bound", Source::cell,
     &MetricCells::slot_drift_rejections_total},
    {"slot_quorum_failures_total", Type::counter,
     "Times aggressive slot sync aborted due to insufficient quorum", Source::cell,
     &MetricCells::slot_quorum_failures_total},
    {"handshake_failures_total", Type::counter, "Failed QUIC/TLS handshakes with peers",
     Source::cell, &MetricCells::handshake_failures_total},
    {"prod_last_slot", Type::gauge, "Last slot processed by the block production loop",
     Source::cell, &MetricCells::prod_last_slot},
    {"prod_blocks_produced_total", Type::counter, "Blocks successfully produced", Source::cell,
     &MetricCells::prod_blocks_produced_total},
    {"prod_blocks_failed_total", Type::counter, "Block production attempts that failed",
     Source::cell, &MetricCells::prod_blocks_failed_total},
    {"prod_not_leader_skips_total", Type::counter, "Slots skipped because this node was not leader",
     Source::cell, &MetricCells::prod_not_leader_skips_total},
    {"prod_gating_blocked_total", Type::counter,
     "Slots blocked by consensus gate (peers/finalization lag)", Source::cell,
     &MetricCells::prod_gating_blocked_total},
    {"prod_sync_gap_skips_total", Type::counter, "Slots skipped due to chain sync gap",
     Source::cell, &MetricCells::prod_sync_gap_skips_total},
    {"prod_finalization_lag_blocked_total", Type::counter,
     "Slots blocked specifically by finalization lag", Source::cell,
     &MetricCells::prod_finalization_lag_blocked_total},
    {"prod_loop_iterations_total", Type::counter, "Total block production loop iterations",
     Source::cell, &MetricCells::prod_loop_iterations_total},
    {"cached_block_height", Type::gauge, "Best-effort cached chain height", Source::cell,
     &MetricCells::cached_block_height},
    {"quic_fanout_backpressure_drops_total", Type::counter,
     "QUIC sends skipped before spawn because bounded fanout was full", Source::cell,
     &MetricCells::quic_fanout_backpressure_drops_total},
    {"quic_stream_open_timeouts_total", Type::counter,
     "QUIC stream-open attempts that exceeded the configured timeout", Source::cell,
     &MetricCells::quic_stream_open_timeouts_total},
    {"quic_stream_write_timeouts_total", Type::counter,
     "QUIC stream write/finish attempts that exceeded the configured timeout", Source::cell,
     &MetricCells::quic_stream_write_timeouts_total},
    {"quic_stream_send_successes_total", Type::counter, "Successful bounded QUIC gossip sends",
     Source::cell, &MetricCells::quic_stream_send_successes_total},
    {"http_tx_relay_batches_total", Type::counter,
     "Batched HTTP transaction relay requests started", Source::cell,
     &MetricCells::http_tx_relay_batches_total},
    {"http_tx_relay_transactions_total", Type::counter,
     "Transactions queued into HTTP relay batches", Source::cell,
     &MetricCells::http_tx_relay_transactions_total},
    {"http_tx_relay_queue_full_total", Type::counter,
     "Transactions that fell back to gossip because the relay queue was full", Source::cell,
     &MetricCells::http_tx_relay_queue_full_total},
    {"adaptive_tx_cap_current", Type::gauge,
     "Current producer transaction cap selected by the adaptive controller", Source::cell,
     &MetricCells::adaptive_tx_cap_current},
    {"adaptive_tx_cap_increases_total", Type::counter, "Adaptive transaction-cap increases",
     Source::cell, &MetricCells::adaptive_tx_cap_increases_total},
    {"adaptive_tx_cap_decreases_total", Type::counter, "Adaptive transaction-cap decreases",
     Source::cell, &MetricCells::adaptive_tx_cap_decreases_total},
};

constexpr bool families_are_wired() {
  for (const Family& f : kFamilies) {
    const bool needs_cell = f.source == Source::cell || f.source == Source::fee_rejections;
    if (needs_cell != (f.cell != nullptr)) return false;
    if ((f.source == Source::histogram) != (f.histogram != nullptr)) return false;
    if ((f.source == Source::histogram) != (f.type == Type::histogram)) return false;
  }
  return true;
}
static_assert(families_are_wired(), "each family reads exactly the cell its source names");

std::string_view type_word(Type type) {
  switch (type) {
    case Type::counter:
      return "counter";
    case Type::gauge:
      return "gauge";
    case Type::histogram:
      break;
  }
  return "histogram";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void write_histogram(fmt::memory_buffer& out, std::string_view name, const Histogram& h) {
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < h.bounds.size(); ++i) {
    cumulative = saturating_add(cumulative, h.buckets[i].load());
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", name, h.bounds[i],
                   cumulative);
  }
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", name, cumulative);
  fmt::format_to(std::back_inserter(out), "{}_count {}\n", name, h.count.load());
  fmt::format_to(std::back_inserter(out), "{}_sum {}\n", name, h.sum.load());
}

constinit MetricCells g_cells;

}  // namespace

MetricCells& metric_cells() noexcept { return g_cells; }

AccountCacheMetrics& account_cache_metrics() noexcept {
  static AccountCacheMetrics metrics;
  return metrics;
}

StartInstant::StartInstant(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point StartInstant::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::uint64_t StartInstant::elapsed_seconds() {
  std::call_once(once_, [this] { start_ = now(); });
  const auto t = now();
  if (t <= start_) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t - start_).count());
}

std::string render_prometheus_metrics(const MetricCells& cells, std::uint64_t uptime_seconds,
                                      const std::atomic<std::uint64_t>& throttled_logs_suppressed) {
  fmt::memory_buffer out;
  auto put = std::back_inserter(out);
  for (const Family& f : kFamilies) {
    fmt::format_to(put, "# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name, type_word(f.type));
    switch (f.source) {
      case Source::cell:
        fmt::format_to(put, "{} {}\n", f.name, (cells.*f.cell).load());
        break;
      case Source::uptime:
        fmt::format_to(put, "{} {}\n", f.name, uptime_seconds);
        break;
      case Source::throttled:
        fmt::format_to(put, "{} {}\n", f.name,
                       throttled_logs_suppressed.load(std::memory_order_relaxed));
        break;
      case Source::build_info:
        fmt::format_to(put, "{}{{version=\"{}\",git_hash=\"{}\"}} 1\n", f.name, kBuildVersion,
                       kBuildGitHash);
        break;
      case Source::fee_rejections:
        fmt::format_to(put, "{} {}\n", f.name, (cells.*f.cell).load());
        for (std::size_t i = 0; i < kFeeRejectionReasons.size(); ++i) {
          fmt::format_to(put, "{}{{reason=\"{}\"}} {}\n", f.name, kFeeRejectionReasons[i],
                         cells.fee_rejection_reasons[i].load());
        }
        break;
      case Source::histogram:
        write_histogram(out, f.name, cells.*f.histogram);
        break;
    }
    out.push_back('\n');
  }
  return fmt::to_string(out);
}

std::string render_prometheus_metrics() {
  static auto* start = new StartInstant();  // never destroyed: scrapes may run during exit
  const std::uint64_t uptime = start->elapsed_seconds();
  return render_prometheus_metrics(metric_cells(), uptime,
                                   util::throttle_registry().suppressed_counter());
}

}  // namespace velta::metrics
