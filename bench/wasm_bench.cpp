// The WebAssembly engine on fixed workloads (bench/wasm/): (a) an i32/i64 arithmetic loop of
// 10^8 metered instructions, metered and unmetered, with wasm-interp's time on the same module
// beside it; (b) a load/store loop over 64 KiB; (c) recursive fib(27); (d) 10^5 host calls.
// Goal for (a): at least 150 million metered instructions per second on one core, and
// metering costing at most 25 % against the unmetered run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "wasm/wasm.hpp"

namespace velta::wasm {
namespace {

constexpr std::uint64_t kArithInstructions = 100'000'000;
constexpr double kGoalPerSecond = 150e6;

Module load_workload(const char* name) {
  std::ifstream in(std::filesystem::path(VELTA_BENCH_WASM_DIR) / name, std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto m = compile(bytes);
  if (!m) std::abort();
  return *m;
}

// A fresh store and instance per run: fuel and memory start the same every time.
struct Run {
  explicit Run(const char* file, bool metered) {
    (void)linker.define_function("env", "host", FuncType{{ValType::I32}, {ValType::I32}},
                                 [](Caller&, std::span<const std::uint64_t> in, std::span<std::uint64_t> out) {
                                   out[0] = static_cast<std::uint32_t>(in[0] + 1);
                                   return Status{};
                                 });
    if (metered) store.set_fuel(std::uint64_t{1} << 62);
    auto i = linker.instantiate(store, load_workload(file));
    if (!i) std::abort();
    instance = *i;
  }
  std::vector<Value> call(std::string_view fn, std::vector<Value> args) {
    auto r = store.call(*instance, fn, args);
    if (!r) std::abort();
    return *r;
  }
  Linker linker;
  Store store{kContractLimits};
  std::optional<Instance> instance;
};

void BM_ArithMetered(benchmark::State& state) {
  std::uint64_t fuel = 0;
  for (auto _ : state) {
    Run run("arith.wasm", true);
    benchmark::DoNotOptimize(run.call("arith_fixed", {}));
    fuel = run.store.fuel_consumed();
  }
  state.counters["metered_instr"] = static_cast<double>(fuel);
  state.counters["instr_per_s"] = benchmark::Counter(static_cast<double>(fuel), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["of_goal"] =
      benchmark::Counter(static_cast<double>(fuel) / kGoalPerSecond, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ArithMetered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArithUnmetered(benchmark::State& state) {
  for (auto _ : state) {
    Run run("arith.wasm", false);
    benchmark::DoNotOptimize(run.call("arith_fixed", {}));
  }
  state.counters["instr_per_s"] =
      benchmark::Counter(static_cast<double>(kArithInstructions), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ArithUnmetered)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference point: wasm-interp on the same module, as a child process.
void BM_ArithWasmInterp(benchmark::State& state) {
  std::string interp = VELTA_BENCH_WASM_INTERP;
  if (interp.empty() || interp.find("NOTFOUND") != std::string::npos) {
    state.SkipWithError("wasm-interp not found");
    return;
  }
  std::string cmd = interp + " " + (std::filesystem::path(VELTA_BENCH_WASM_DIR) / "arith.wasm").string() +
                    " --run-all-exports > /dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("wasm-interp failed");
  }
}
BENCHMARK(BM_ArithWasmInterp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MemoryLoop(benchmark::State& state) {
  constexpr int kRounds = 100;
  Run run("workloads.wasm", true);
  for (auto _ : state) run.call("memloop", {Value::i32(kRounds)});
  state.SetBytesProcessed(state.iterations() * kRounds * 65536 * 2);
}
BENCHMARK(BM_MemoryLoop)->Unit(benchmark::kMillisecond);

void BM_Fib27(benchmark::State& state) {
  Run run("workloads.wasm", true);
  for (auto _ : state) benchmark::DoNotOptimize(run.call("fib", {Value::i32(27)}));
}
BENCHMARK(BM_Fib27)->Unit(benchmark::kMillisecond);

void BM_HostCalls(benchmark::State& state) {
  constexpr int kCalls = 100'000;
  Run run("workloads.wasm", true);
  for (auto _ : state) benchmark::DoNotOptimize(run.call("host_calls", {Value::i32(kCalls)}));
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_HostCalls)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velta::wasm
