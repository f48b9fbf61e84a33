// Admission of signed transfers through the fabric's full single-transaction
// check (canonical hash, limits, recent blockhash, duplicate check, Ed25519
// signature, lane placement and insertion) on one core and on all cores, beside
// libsodium's raw Ed25519 verification of the same signatures. Every admitted
// transfer is new to the process, so the signature memo never answers for it.
// Goal: all cores at least 80% of the raw rate.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace {

using namespace velta;

constexpr std::uint64_t kAdmitBenchAnchorSlot = 1'000;
constexpr std::size_t kAdmitBenchBatch = 16'384;
constexpr int kAdmitBenchOneCoreRounds = 2;
constexpr int kAdmitBenchAllCoresRounds = 6;
constexpr double kAdmitBenchGoal = 0.80;

Hash32 admit_bench_anchor() {
  Hash32 h{};
  h.fill(0xab);
  return h;
}

struct RawSig {
  crypto::Ed25519PublicKey key;
  Bytes message;
  crypto::Ed25519Signature sig;
};

// Distinct signed transfers (distinct senders and recipients, so no account is
// contended), with the raw key, message and signature of each.
struct AdmitBenchPool {
  std::vector<transaction::Transaction> txs;
  std::vector<RawSig> raw;
  std::size_t next = 0;

  explicit AdmitBenchPool(std::size_t n) : txs(n), raw(n) {
    tbb::parallel_for(std::size_t(0), n, [&](std::size_t i) {
      crypto::Ed25519Seed seed;
      for (std::size_t b = 0; b < seed.size(); ++b) seed.data()[b] = std::uint8_t(i >> (8 * (b % 4)));
      seed.data()[31] = 0x5a;
      const auto kp = crypto::ed25519_keypair_from_seed(seed);
      crypto::Ed25519Seed to_seed = seed;
      to_seed.data()[31] = 0xa5;
      transaction::Transaction t;
      t.recent_blockhash = admit_bench_anchor();
      t.from = util::base58_encode(kp.public_key);
      t.public_key = t.from;
      t.to = util::base58_encode(crypto::ed25519_keypair_from_seed(to_seed).public_key);
      t.amount = 1 + i;
      t.fee = 5'000;
      t.last_valid_slot = kAdmitBenchAnchorSlot + 100;
      t.origin = transaction::TxOrigin::Local;
      Bytes message = transaction::canonical_signing_message(t, false);
      const auto sig = crypto::ed25519_sign(kp, message);
      t.signature = util::base58_encode(sig);
      t.tx_hash = transaction::canonical_tx_hash(t);
      txs[i] = std::move(t);
      raw[i] = RawSig{kp.public_key, std::move(message), sig};
    });
  }
  // The next batch never admitted before.
  std::span<const transaction::Transaction> take() {
    if (next + kAdmitBenchBatch > txs.size()) std::abort();
    std::span<const transaction::Transaction> s(txs.data() + next, kAdmitBenchBatch);
    next += kAdmitBenchBatch;
    return s;
  }
};

AdmitBenchPool& admit_bench_pool() {
  static AdmitBenchPool pool(kAdmitBenchBatch * (kAdmitBenchOneCoreRounds + kAdmitBenchAllCoresRounds + 2));
  return pool;
}

std::shared_ptr<tx_fabric::TxFabric> admit_bench_fabric() {
  tx_fabric::FabricConfig config;
  config.max_pending_non_system = tx_fabric::kMaxPendingNonSystemBound;
  tx_fabric::FabricSizing sizing;
  for (auto& c : sizing.lane_capacity) c = std::max<std::size_t>(c, 4 * kAdmitBenchBatch);
  tx_fabric::IngestEnvironment env;
  env.database_ready = [] { return true; };
  const std::string anchor_hex = util::hex_encode(admit_bench_anchor());
  env.database_anchor = [anchor_hex](std::string_view h) -> std::optional<std::uint64_t> {
    if (h == anchor_hex) return kAdmitBenchAnchorSlot;
    return std::nullopt;
  };
  return tx_fabric::tx_fabric_new(config, sizing, std::move(env));
}

bool admit_one(tx_fabric::TxFabric& f, const transaction::Transaction& tx) {
  return tx_fabric::fabric_admit_transaction(f, tx, kAdmitBenchAnchorSlot, false, true).has_value();
}

bool raw_verify(const RawSig& r) {
  return crypto_sign_verify_detached(r.sig.data(), r.message.data(), r.message.size(), r.key.data()) == 0;
}

// Raw verifications per second of one batch, the best of three runs.
double raw_rate(bool all_cores) {
  const auto& raw = admit_bench_pool().raw;
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    std::atomic<std::size_t> bad{0};
    const auto t0 = std::chrono::steady_clock::now();
    if (all_cores) {
      tbb::parallel_for(std::size_t(0), kAdmitBenchBatch, [&](std::size_t i) {
        if (!raw_verify(raw[i])) bad.fetch_add(1);
      });
    } else {
      for (std::size_t i = 0; i < kAdmitBenchBatch; ++i)
        if (!raw_verify(raw[i])) bad.fetch_add(1);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (bad.load() != 0) std::abort();
    best = std::max(best, double(kAdmitBenchBatch) / secs);
  }
  return best;
}

void report_against_reference(benchmark::State& state, double rate, bool all_cores) {
  const double reference = raw_rate(all_cores);
  state.counters["raw_ref_per_s"] = reference;
  state.counters["of_raw"] = rate / reference;
  state.counters["of_goal"] = rate / (kAdmitBenchGoal * reference);
  std::printf(
      "admission %s: %.0f tx/s, raw Ed25519 %.0f/s, %.2f of raw, %.2f "
      "of the goal (0.80 of raw)\n",
      all_cores ? "all cores" : "one core", rate, reference, rate / reference, rate / (kAdmitBenchGoal * reference));
}

void BM_RawEd25519Verify(benchmark::State& state) {
  const bool all_cores = state.range(0) != 0;
  const auto& raw = admit_bench_pool().raw;
  for (auto _ : state) {
    if (all_cores) {
      tbb::parallel_for(std::size_t(0), kAdmitBenchBatch,
                        [&](std::size_t i) { benchmark::DoNotOptimize(raw_verify(raw[i])); });
    } else {
      for (std::size_t i = 0; i < kAdmitBenchBatch; ++i) benchmark::DoNotOptimize(raw_verify(raw[i]));
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kAdmitBenchBatch));
}
BENCHMARK(BM_RawEd25519Verify)->ArgName("all_cores")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Admission(benchmark::State& state) {
  const bool all_cores = state.range(0) != 0;
  double seconds = 0;
  std::size_t admitted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto fabric = admit_bench_fabric();
    const auto batch = admit_bench_pool().take();
    std::atomic<std::size_t> ok{0};
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (all_cores) {
      tbb::parallel_for(std::size_t(0), batch.size(), [&](std::size_t i) {
        if (admit_one(*fabric, batch[i])) ok.fetch_add(1, std::memory_order_relaxed);
      });
    } else {
      for (const auto& tx : batch)
        if (admit_one(*fabric, tx)) ok.fetch_add(1, std::memory_order_relaxed);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    if (ok.load() != batch.size()) {
      state.SkipWithError("a valid transfer was refused");
      break;
    }
    admitted += batch.size();
    fabric.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(std::int64_t(admitted));
  if (admitted != 0) report_against_reference(state, double(admitted) / seconds, all_cores);
}
BENCHMARK(BM_Admission)
    ->ArgName("all_cores")
    ->Arg(0)
    ->Iterations(kAdmitBenchOneCoreRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Admission)
    ->ArgName("all_cores")
    ->Arg(1)
    ->Iterations(kAdmitBenchAllCoresRounds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
