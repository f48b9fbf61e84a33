// Execution of 50,000 pre-verified transfers among 100,000 funded accounts into
// state: the block checks, account loads, sequential application (balances,
// fees), the undo record (prior states), the delta hash and the state root; no
// signature checks. The node's block size limit refuses one block of 50,000
// transfers, so they go as 50 blocks of 1,000. Goal: at least 200,000 transfers
// per second. The same blocks also run in wavefronts on a Lumet pool of 4 threads, each
// block's root checked against the sequential one; goal there: twice the sequential rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include <string>
#include <vector>

#include "bench_support.hpp"
#include "blockchain/execution/lumet_pool.hpp"

namespace {

using namespace velta;

constexpr std::size_t kExecBenchAccounts = 100'000;
constexpr std::size_t kExecBenchTransfers = 50'000;
constexpr double kExecBenchGoal = 200'000;

// Runs every block per iteration; with `wavefronts` on a 4-thread pool, each block's root
// compared with its sequential root.
void exec_bench_run(benchmark::State& state, bool wavefronts) {
  bench::BenchBlockFixture fixture("execution", kExecBenchAccounts, kExecBenchTransfers);
  std::vector<std::string> sequential_roots;
  if (wavefronts) {
    for (std::size_t b = 0; b < fixture.blocks.size(); ++b) {
      auto r = fixture.execute(b);
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      sequential_roots.push_back(r->state_root);
    }
    blockchain::LumetConfig config;
    config.threads = 4;
    fixture.services.scheduler = *blockchain::start_lumet_pool(config);
    fixture.options.lumet_forced = true;
  }
  double seconds = 0;
  std::size_t executed = 0;
  // The previous result and dedup cache are freed outside the timed part.
  std::optional<Result<blockchain::BlockApplyResult, blockchain::BlockchainError>> held;
  for (auto _ : state) {
    for (std::size_t b = 0; b < fixture.blocks.size(); ++b) {
      state.PauseTiming();
      held.reset();
      fixture.drop_cache();
      state.ResumeTiming();
      const auto t0 = std::chrono::steady_clock::now();
      held = fixture.execute(b);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const auto& r = *held;
      if (!r) {
        state.SkipWithError(r.error().to_string().c_str());
        return;
      }
      const std::size_t n = fixture.blocks[b].transactions.size();
      if (r->prior_accounts.empty() || r->total_fees != u128(5'000) * n ||
          (wavefronts && r->state_root != sequential_roots[b])) {
        state.SkipWithError("unexpected execution result");
        return;
      }
      executed += n;
    }
  }
  held.reset();
  state.SetItemsProcessed(std::int64_t(executed));
  if (executed != 0) {
    const double rate = double(executed) / seconds;
    state.counters["of_goal"] = rate / kExecBenchGoal;
    std::printf("execution%s: %.0f transfers/s, %.2f of the goal (200,000/s)\n", wavefronts ? " (wavefronts, 4 threads)" : "",
                rate, rate / kExecBenchGoal);
  }
}

void BM_ExecuteBlock(benchmark::State& state) { exec_bench_run(state, false); }
void BM_ExecuteBlockWavefronts(benchmark::State& state) { exec_bench_run(state, true); }
BENCHMARK(BM_ExecuteBlock)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecuteBlockWavefronts)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
