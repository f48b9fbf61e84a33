// Throughput of the hot-path primitives: hashing of transaction-sized and bulk inputs,
// Ed25519 verification alone and in parallel batches, secp256k1 sender recovery.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "crypto/blake3.hpp"
#include "crypto/bls12_381/bls12_381.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "util/hex.hpp"

namespace {

using namespace velta;
using namespace velta::crypto;

Bytes input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i * 31 + 7);
  return b;
}

void BM_Blake3(benchmark::State& state) {
  const Bytes data = input(std::size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(blake3(data));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)
    ->Arg(32)
    ->Arg(1024)
    ->Arg(4 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Arg(256 << 20)
    ->UseRealTime();

void BM_Sha256(benchmark::State& state) {
  const Bytes data = input(std::size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256(data));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(32)->Arg(1024)->Arg(1 << 20);

struct SignedSet {
  std::vector<Ed25519PublicKey> keys;
  std::vector<Bytes> messages;
  std::vector<Ed25519Signature> sigs;

  explicit SignedSet(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const Ed25519KeyPair kp = ed25519_generate();
      keys.push_back(kp.public_key);
      messages.push_back(input(200 + i % 64));
      sigs.push_back(ed25519_sign(kp, messages.back()));
    }
  }
  std::vector<Ed25519BatchItem> items() const {
    std::vector<Ed25519BatchItem> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], messages[i], sigs[i]});
    return out;
  }
};

void BM_Ed25519Verify(benchmark::State& state) {
  const SignedSet set(1);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(set.keys[0], set.messages[0], set.sigs[0]));
}
BENCHMARK(BM_Ed25519Verify);

// The public-key check that strict transaction verification runs beside each verification
// (canonical encoding, not of small order, in the prime-order subgroup).
void BM_Ed25519IsValidPoint(benchmark::State& state) {
  const SignedSet set(1);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_is_valid_point(set.keys[0]));
}
BENCHMARK(BM_Ed25519IsValidPoint);

// libsodium's verification of one set on the calling thread, per item, in
// seconds: the single-core rate the batch figures are measured against.
double sodium_serial_seconds_per_item(const SignedSet& set) {
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < set.keys.size(); ++i) {
      const auto& m = set.messages[i];
      if (crypto_sign_verify_detached(set.sigs[i].data(), m.data(), m.size(), set.keys[i].data()) != 0) std::abort();
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best / double(set.keys.size());
}

// cores_used: the batch rate over the single-core rate (the ideal is min(batch,
// cores)).
void BM_Ed25519VerifyBatch(benchmark::State& state) {
  const SignedSet set(std::size_t(state.range(0)));
  const auto items = set.items();
  for (auto _ : state) {
    auto r = ed25519_verify_batch(items);
    if (!r.all_valid) state.SkipWithError("batch rejected a valid signature");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
  state.counters["cores_used"] =
      benchmark::Counter(double(state.iterations()) * double(state.range(0)) * sodium_serial_seconds_per_item(set),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ed25519VerifyBatch)->RangeMultiplier(2)->Range(2, 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The reference: libsodium's verification of the same set spread over all
// cores, one item a task.
void BM_SodiumVerifyAllCores(benchmark::State& state) {
  const SignedSet set(std::size_t(state.range(0)));
  for (auto _ : state) {
    tbb::parallel_for(std::size_t(0), set.keys.size(), [&](std::size_t i) {
      const auto& m = set.messages[i];
      if (crypto_sign_verify_detached(set.sigs[i].data(), m.data(), m.size(), set.keys[i].data()) != 0) std::abort();
    });
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
  state.counters["cores_used"] =
      benchmark::Counter(double(state.iterations()) * double(state.range(0)) * sodium_serial_seconds_per_item(set),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SodiumVerifyAllCores)->RangeMultiplier(2)->Range(2, 1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The worked EIP-155 transaction: signing hash, r, s and recovery id 0.
void BM_Secp256k1Recover(benchmark::State& state) {
  Hash32 digest{};
  Secp256k1Scalar r{}, s{};
  (void)util::hex_decode_into("daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53", digest);
  (void)util::hex_decode_into("28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276", r);
  (void)util::hex_decode_into("67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83", s);
  for (auto _ : state) {
    auto key = secp256k1_recover(digest, r, s, 0);
    if (!key) state.SkipWithError("recovery failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Secp256k1Recover);

constexpr std::string_view kBlsBenchDst = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_";

bls::SecretKey bls_bench_key(std::uint8_t i) {
  Bytes ikm(32, i);
  return *bls::keygen(ikm);
}

void BM_BlsSign(benchmark::State& state) {
  const auto sk = bls_bench_key(1);
  const Bytes msg = input(95);
  for (auto _ : state) benchmark::DoNotOptimize(bls::sign(sk, msg, kBlsBenchDst));
  state.SetLabel("goal: verify <= 5 ms");
}
BENCHMARK(BM_BlsSign)->Unit(benchmark::kMillisecond);

void BM_BlsHashToG2(benchmark::State& state) {
  const Bytes msg = input(95);
  for (auto _ : state) benchmark::DoNotOptimize(bls::hash_to_g2(msg, kBlsBenchDst));
}
BENCHMARK(BM_BlsHashToG2)->Unit(benchmark::kMillisecond);

void BM_BlsVerify(benchmark::State& state) {
  const auto sk = bls_bench_key(1);
  const auto pk = bls::sk_to_pk(sk);
  const Bytes msg = input(95);
  const auto sig = bls::sign(sk, msg, kBlsBenchDst);
  for (auto _ : state) {
    if (!bls::verify(pk, msg, sig, kBlsBenchDst)) state.SkipWithError("verify failed");
  }
  state.counters["of_goal"] = benchmark::Counter(5e-3 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlsVerify)->Unit(benchmark::kMillisecond);

// One message signed by 100 keys: the aggregate checked against the 100 keys.
void BM_BlsAggregateOf100Verify(benchmark::State& state) {
  const Bytes msg = input(95);
  std::vector<bls::SignatureBytes> sigs;
  std::vector<bls::PublicKey> keys;
  for (std::uint8_t i = 1; i <= 100; ++i) {
    const auto sk = bls_bench_key(i);
    keys.push_back(bls::sk_to_pk(sk));
    sigs.push_back(bls::sign(sk, msg, kBlsBenchDst));
  }
  const auto agg = bls::aggregate(sigs);
  if (!agg) state.SkipWithError("aggregate failed");
  for (auto _ : state) {
    if (!bls::fast_aggregate_verify(keys, msg, *agg, kBlsBenchDst)) state.SkipWithError("verify failed");
  }
}
BENCHMARK(BM_BlsAggregateOf100Verify)->Unit(benchmark::kMillisecond);

}  // namespace
