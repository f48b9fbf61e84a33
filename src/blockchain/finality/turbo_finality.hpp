#pragma once
// The turbo-finality engine: BLS-signed votes collected per slot into a finality certificate
// once their voters hold two thirds of the registered stake. Its certificates are reported and
// kept in memory; finality itself is decided by the Ed25519 vote path.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "blockchain/finality/finality_certificate.hpp"
#include "blockchain/finality/turbo_vote.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace velta::blockchain {

inline constexpr double kTurboFinalityTargetMs = 100.0;
inline constexpr double kTurboFinalityDeadlineMs = 150.0;
inline constexpr std::size_t kTurboCertificateLimit = 1024;
// Aggregations more than this many slots below the highest held are retired.
inline constexpr std::uint64_t kTurboAggregationWindow = 1024;
inline constexpr std::size_t kTurboLatencySampleTrimAt = 10'000;
inline constexpr std::size_t kTurboLatencySampleTrim = 5'000;

struct TurboValidatorEntry {
  Hash32 validator{};
  BlsPublicKey bls_pubkey;
  std::uint64_t stake = 0;
};

struct TurboFinalityMetrics {
  std::uint64_t certificates_generated = 0;
  double avg_finality_ms = 0;
  double min_finality_ms = 0;
  double max_finality_ms = 0;
  double p99_finality_ms = 0;
  std::uint64_t within_target_count = 0;
  std::uint64_t within_deadline_count = 0;
  std::uint64_t failed_aggregations = 0;
  double pipeline_utilization = 0;
  std::uint64_t total_votes_processed = 0;
  std::uint64_t duplicate_votes_rejected = 0;
  std::uint64_t invalid_votes_rejected = 0;
};

struct SlotAggregation {
  Hash32 block_hash{};
  Hash32 parent_hash{};
  std::map<Hash32, TurboVote> votes;
  std::chrono::steady_clock::time_point created_at;
  std::optional<FinalityCertificate> certificate;
  std::uint64_t slot = 0;
  std::uint64_t epoch = 0;
  std::uint64_t signed_stake = 0;
  std::uint64_t total_stake = 0;
  bool certified = false;
};

// Locks are taken in the order of the fields and released in reverse.
class TurboFinality {
 public:
  TurboFinality();

  runtime::RwLock<std::map<std::uint64_t, SlotAggregation>> aggregations;
  runtime::RwLock<std::vector<TurboValidatorEntry>> validators;
  runtime::RwLock<std::map<Hash32, std::size_t>> validator_index;
  runtime::RwLock<std::uint64_t> total_stake;
  runtime::RwLock<TurboFinalityMetrics> metrics;
  runtime::RwLock<std::vector<double>> latency_samples;
  runtime::RwLock<std::map<std::uint64_t, FinalityCertificate>> certificates;
  const std::uint64_t pipeline_depth = 4;
};

// TURBO_FINALITY: created by the first call, the same engine afterwards.
std::shared_ptr<TurboFinality> init_turbo_finality();
// The engine once created; never creates it.
std::shared_ptr<TurboFinality> get_turbo_finality();

runtime::Task<void> turbo_update_validator_stake(std::shared_ptr<TurboFinality> engine, Hash32 validator,
                                                 BlsPublicKey bls_pubkey, std::uint64_t stake);

// The slot's certificate when this vote completes its quorum, or a copy of it for any vote that
// arrives later; nothing otherwise. The signature is checked on the blocking pool first.
runtime::Task<std::optional<FinalityCertificate>> turbo_process_vote(std::shared_ptr<TurboFinality> engine,
                                                                     TurboVote vote);

// Books a certificate with latency `latency_ms` and utilization `utilization` into the metrics.
runtime::Task<void> turbo_record_certification(std::shared_ptr<TurboFinality> engine, double latency_ms,
                                               double utilization);

// Puts a certificate into the engine's map, then drops the smallest slots beyond 1024.
void insert_engine_certificate(std::map<std::uint64_t, FinalityCertificate>& certificates,
                               FinalityCertificate certificate);

// Two thirds of `total`, rounded up.
inline std::uint64_t turbo_threshold(std::uint64_t total) {
  return static_cast<std::uint64_t>((2 * static_cast<u128>(total) + 2) / 3);
}

// Report tasks over one vote: the admission task logs and stores a certificate, the own-vote
// task only logs it.
runtime::Task<void> admission_turbo_task(TurboVote vote, std::shared_ptr<TurboFinality> engine);
runtime::Task<void> own_turbo_vote_task(TurboVote vote, std::shared_ptr<TurboFinality> engine);

// Leading 8 bytes of a validator id as 16 lowercase hex digits.
std::string turbo_validator_label(const Hash32& validator);

}  // namespace velta::blockchain
