#include "blockchain/finality/turbo_finality.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "blockchain/finality/turbo_log.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

namespace {

std::mutex& turbo_engine_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<TurboFinality>& turbo_engine_slot() {
  static std::shared_ptr<TurboFinality> engine;
  return engine;
}

std::uint64_t turbo_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

u128 turbo_wall_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(util::wall_now().time_since_epoch()).count();
  return ns > 0 ? static_cast<u128>(ns) : 0;
}

// The certificate of an aggregation over the registry as it stands (registry read locks held
// here, in the engine's order).
runtime::Task<FinalityCertificate> turbo_build_certificate(TurboFinality& engine, const SlotAggregation& agg) {
  auto validators = co_await engine.validators.read();
  auto index = co_await engine.validator_index.read();
  FinalityCertificate cert;
  cert.signer_bitmap.assign((validators->size() + 7) / 8, 0);
  std::vector<BlsSignatureBytes> signatures;
  for (const auto& [id, vote] : agg.votes) {
    auto it = index->find(id);
    if (it == index->end()) continue;
    const std::size_t i = it->second;
    cert.signer_bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    signatures.push_back(vote.bls_signature);
    cert.signed_stake = turbo_saturating_add(cert.signed_stake, (*validators)[i].stake);
  }
  if (auto sum = bls_aggregate_signatures(signatures)) cert.aggregate_signature = *sum;
  cert.created_at_ns = turbo_wall_ns();
  const auto elapsed = util::monotonic_now() - agg.created_at;
  cert.latency_ns = static_cast<u128>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
  cert.slot = agg.slot;
  cert.block_hash = agg.block_hash;
  cert.parent_hash = agg.parent_hash;
  cert.epoch = agg.epoch;
  cert.total_stake = agg.total_stake;
  cert.signer_count = static_cast<std::uint32_t>(agg.votes.size());
  cert.certificate_hash = finality_certificate_digest(cert);
  co_return cert;
}

runtime::Task<void> turbo_count(TurboFinality& engine, std::uint64_t TurboFinalityMetrics::* field) {
  auto m = co_await engine.metrics.write();
  ++((*m).*field);
}

std::string_view turbo_status(double latency_ms) {
  if (latency_ms <= kTurboFinalityTargetMs) return "🏆 TARGET HIT";
  if (latency_ms <= kTurboFinalityDeadlineMs) return "✅ WITHIN DEADLINE";
  return "⚠️ OVER DEADLINE";
}

}  // namespace

std::string turbo_validator_label(const Hash32& validator) {
  return util::hex_encode(ByteView(validator.data(), 8));
}

TurboFinality::TurboFinality() { latency_samples.try_write().value()->reserve(1024); }

void insert_engine_certificate(std::map<std::uint64_t, FinalityCertificate>& certificates,
                               FinalityCertificate certificate) {
  const std::uint64_t slot = certificate.slot;
  certificates[slot] = std::move(certificate);
  while (certificates.size() > kTurboCertificateLimit) certificates.erase(certificates.begin());
}

std::shared_ptr<TurboFinality> init_turbo_finality() {
  std::lock_guard lock(turbo_engine_mutex());
  auto& engine = turbo_engine_slot();
  if (!engine) {
    engine = std::make_shared<TurboFinality>();
    VLOG_INFO(kTurboLogTarget, "TurboFinality engine initialized (target: {}ms, deadline: {}ms)",
              static_cast<int>(kTurboFinalityTargetMs), static_cast<int>(kTurboFinalityDeadlineMs));
  }
  return engine;
}

std::shared_ptr<TurboFinality> get_turbo_finality() {
  std::lock_guard lock(turbo_engine_mutex());
  return turbo_engine_slot();
}

runtime::Task<void> turbo_update_validator_stake(std::shared_ptr<TurboFinality> engine, Hash32 validator,
                                                 BlsPublicKey bls_pubkey, std::uint64_t stake) {
  auto validators = co_await engine->validators.write();
  auto index = co_await engine->validator_index.write();
  auto total = co_await engine->total_stake.write();
  const std::string label = turbo_validator_label(validator);
  if (auto it = index->find(validator); it != index->end()) {
    TurboValidatorEntry& entry = (*validators)[it->second];
    const std::uint64_t old = entry.stake;
    entry.bls_pubkey = std::move(bls_pubkey);
    entry.stake = stake;
    *total = turbo_saturating_add(*total >= old ? *total - old : 0, stake);
    VLOG_DEBUG(kTurboLogTarget, "Updated TurboFinality validator {} stake: {} -> {}", label, old, stake);
    co_return;
  }
  validators->push_back(TurboValidatorEntry{validator, std::move(bls_pubkey), stake});
  *total = turbo_saturating_add(*total, stake);
  std::stable_sort(validators->begin(), validators->end(),
                   [](const TurboValidatorEntry& a, const TurboValidatorEntry& b) { return a.stake > b.stake; });
  index->clear();
  for (std::size_t i = 0; i < validators->size(); ++i) (*index)[(*validators)[i].validator] = i;
  VLOG_INFO(kTurboLogTarget, "Registered TurboFinality validator {} (stake: {}, total: {})", label, stake, *total);
}

runtime::Task<void> turbo_record_certification(std::shared_ptr<TurboFinality> engine, double latency_ms,
                                               double utilization) {
  auto m = co_await engine->metrics.write();
  auto samples = co_await engine->latency_samples.write();
  ++m->certificates_generated;
  if (latency_ms <= kTurboFinalityTargetMs) ++m->within_target_count;
  if (latency_ms <= kTurboFinalityDeadlineMs) ++m->within_deadline_count;
  if (samples->size() >= kTurboLatencySampleTrimAt) {
    samples->erase(samples->begin(), samples->begin() + kTurboLatencySampleTrim);
  }
  samples->push_back(latency_ms);
  double sum = 0;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (double s : *samples) {
    sum += s;
    if (std::isnan(s)) continue;
    lo = std::min(lo, s);
    hi = std::max(hi, s);
  }
  const std::size_t n = samples->size();
  m->avg_finality_ms = sum / static_cast<double>(n);
  m->min_finality_ms = std::isfinite(lo) ? lo : 0;
  m->max_finality_ms = std::isfinite(hi) ? hi : 0;
  std::vector<double> sorted = *samples;
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; });
  const std::size_t pos = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.99), n - 1);
  m->p99_finality_ms = sorted[pos];
  m->pipeline_utilization = utilization;
}

runtime::Task<std::optional<FinalityCertificate>> turbo_process_vote(std::shared_ptr<TurboFinality> engine,
                                                                     TurboVote vote) {
  const std::string label = turbo_validator_label(vote.validator);
  auto check = [v = vote] { return verify_turbo_vote(v); };
  const bool valid = co_await runtime::run_blocking(std::move(check));
  if (!valid) {
    co_await turbo_count(*engine, &TurboFinalityMetrics::invalid_votes_rejected);
    VLOG_WARN(kTurboLogTarget, "Rejected invalid TurboVote for slot {} from {}", vote.slot, label);
    co_return std::nullopt;
  }

  std::uint64_t stake = 0;
  {
    auto validators = co_await engine->validators.read();
    auto index = co_await engine->validator_index.read();
    auto it = index->find(vote.validator);
    if (it == index->end()) {
      VLOG_DEBUG(kTurboLogTarget, "Vote from unregistered validator {}", label);
      co_return std::nullopt;
    }
    stake = (*validators)[it->second].stake;
  }

  auto aggregations = co_await engine->aggregations.write();
  auto slot_it = aggregations->find(vote.slot);
  if (slot_it == aggregations->end()) {
    SlotAggregation agg;
    agg.block_hash = vote.block_hash;
    agg.parent_hash = vote.parent_hash;
    agg.slot = vote.slot;
    agg.epoch = vote.epoch;
    agg.created_at = util::monotonic_now();
    {
      auto total = co_await engine->total_stake.read();
      agg.total_stake = *total;
    }
    slot_it = aggregations->emplace(vote.slot, std::move(agg)).first;
    // Retire aggregations that fell out of the window below the highest slot held.
    const std::uint64_t highest = aggregations->rbegin()->first;
    while (!aggregations->empty() && aggregations->begin()->first + kTurboAggregationWindow < highest) {
      aggregations->erase(aggregations->begin());
    }
    slot_it = aggregations->find(vote.slot);
    if (slot_it == aggregations->end()) co_return std::nullopt;  // the vote's slot itself was retired
  }
  SlotAggregation& agg = slot_it->second;

  if (agg.certified) {
    if (agg.votes.contains(vote.validator)) {
      co_await turbo_count(*engine, &TurboFinalityMetrics::duplicate_votes_rejected);
    }
    co_return agg.certificate;
  }
  if (agg.votes.contains(vote.validator)) {
    co_await turbo_count(*engine, &TurboFinalityMetrics::duplicate_votes_rejected);
    co_return std::nullopt;
  }
  if (vote.block_hash != agg.block_hash) {
    VLOG_DEBUG(kTurboLogTarget, "Vote for slot {} has different block hash (fork?)", vote.slot);
    co_return std::nullopt;
  }

  agg.signed_stake = turbo_saturating_add(agg.signed_stake, stake);
  agg.votes.emplace(vote.validator, vote);
  co_await turbo_count(*engine, &TurboFinalityMetrics::total_votes_processed);
  if (agg.signed_stake < turbo_threshold(agg.total_stake)) co_return std::nullopt;

  FinalityCertificate cert = co_await turbo_build_certificate(*engine, agg);
  agg.certified = true;
  agg.certificate = cert;
  const double latency_ms =
      std::chrono::duration<double, std::milli>(util::monotonic_now() - agg.created_at).count();
  const double utilization = static_cast<double>(aggregations->size()) / static_cast<double>(engine->pipeline_depth);
  co_await turbo_record_certification(engine, latency_ms, utilization);
  VLOG_INFO(kTurboLogTarget, "TURBO FINALITY: Slot {} certified in {:.1f}ms ({}/{} stake, {} signers) {}", cert.slot,
            latency_ms, cert.signed_stake, cert.total_stake, cert.signer_count, turbo_status(latency_ms));
  {
    auto certs = co_await engine->certificates.write();
    insert_engine_certificate(*certs, cert);
  }
  co_return cert;
}

runtime::Task<void> admission_turbo_task(TurboVote vote, std::shared_ptr<TurboFinality> engine) {
  auto cert = co_await turbo_process_vote(engine, std::move(vote));
  if (!cert) co_return;
  VLOG_INFO(kTurboLogTarget, "[TURBO FINALITY] Certificate slot={} signers={} stake={}", cert->slot,
            cert->signer_count, cert->total_stake);
  store_finality_certificate(*cert);
}

runtime::Task<void> own_turbo_vote_task(TurboVote vote, std::shared_ptr<TurboFinality> engine) {
  auto cert = co_await turbo_process_vote(engine, std::move(vote));
  if (!cert) co_return;
  VLOG_INFO(kTurboLogTarget, "[TURBO FINALITY] BLS certificate for slot {} — {} signers, {} stake", cert->slot,
            cert->signer_count, cert->total_stake);
}

}  // namespace velta::blockchain
