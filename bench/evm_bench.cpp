// The EVM interpreter on fixed workloads against an in-memory state: (a) a MUL/ADD/JUMPI loop
// of 10^7 iterations, (b) KECCAK256 of 32 bytes in a loop of 10^6, (c) warm SSTORE/SLOAD of one
// slot in a loop of 10^5, (d) 10^5 token transfers, one transaction each, of a small token
// contract (a balance mapping keyed by keccak256(address): transfer(to, amount) as two words of
// call data). Goal for (a): at least 200 million gas per second on one core.
#include <benchmark/benchmark.h>

#include <map>

#include "crypto/hash.hpp"
#include "evm/evm.hpp"
#include "evm/state.hpp"
#include "util/hex.hpp"

namespace velta::evm {
namespace {

constexpr double kGoalGasPerSecond = 200e6;

class BenchReader : public StateReader {
 public:
  std::map<Address, AccountInfo> accounts;
  std::map<Address, Bytes> codes;
  std::map<std::pair<Address, Word>, Word> slots;

  std::optional<AccountInfo> account(const Address& a) override {
    auto it = accounts.find(a);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  Bytes code(const Address& a, const Hash32&) override {
    auto it = codes.find(a);
    return it == codes.end() ? Bytes{} : it->second;
  }
  Word storage(const Address& a, const Word& slot) override {
    auto it = slots.find({a, slot});
    return it == slots.end() ? Word{} : it->second;
  }
  void install(const Address& a, const Bytes& c) {
    codes[a] = c;
    accounts[a] = AccountInfo{Word{}, 1, crypto::keccak256(c)};
  }
};

Address bench_address(std::uint8_t b) {
  Address a{};
  a.fill(b);
  return a;
}

Bytes bench_hex(std::string_view s) { return *util::hex_decode(s); }

// A loop of `iterations` around `body` (which leaves the stack as it found it), counting down
// a PUSH4 counter.
Bytes counted_loop(std::uint32_t iterations, std::string_view body) {
  char count[9];
  std::snprintf(count, sizeof count, "%08x", iterations);
  std::string code = std::string("63") + count + "5b" + std::string(body) + "600190038061000557" + "00";
  // The JUMPI target above is offset 5, the JUMPDEST after the PUSH4.
  return bench_hex(code);
}

void run_loop(benchmark::State& st, const Bytes& code) {
  BenchReader reader;
  Address contract = bench_address(0xc0);
  Address sender = bench_address(0x5e);
  reader.install(contract, code);
  std::uint64_t gas = 0;
  for (auto _ : st) {
    State state(reader);
    Transaction tx;
    tx.sender = sender;
    tx.to = contract;
    tx.gas_limit = 4'000'000'000ULL;
    auto r = run_transaction(state, BlockEnv{}, tx);
    if (!r || r->status != Status::Success) st.SkipWithError("loop failed");
    if (r) gas += r->gas_used;
  }
  const double per_second = static_cast<double>(gas);
  st.counters["gas_per_s"] = benchmark::Counter(per_second, benchmark::Counter::kIsRate);
  st.counters["Mgas_per_s_goal"] = kGoalGasPerSecond / 1e6;
}

// (a) PUSH 3, PUSH 5, MUL, PUSH 7, ADD, POP per iteration, then the counter's SUB/DUP/JUMPI.
void BM_ArithLoop(benchmark::State& st) { run_loop(st, counted_loop(10'000'000, "600360050260070150")); }
BENCHMARK(BM_ArithLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// (b) KECCAK256 over memory [0, 32).
void BM_Keccak32Loop(benchmark::State& st) { run_loop(st, counted_loop(1'000'000, "602060002050")); }
BENCHMARK(BM_Keccak32Loop)->Unit(benchmark::kMillisecond)->UseRealTime();

// (c) slot 0 = slot 0 + 1: one cold access, then warm.
void BM_WarmSstoreSload(benchmark::State& st) { run_loop(st, counted_loop(100'000, "600054600101600055")); }
BENCHMARK(BM_WarmSstoreSload)->Unit(benchmark::kMillisecond)->UseRealTime();

// (d) The token: CALLER's balance at keccak(caller) pays `amount` (word 1) to keccak(to)
// (word 0); REVERT when short.
constexpr std::string_view kTokenCode =
    "336000526020600020805460203580821061002d579003905560003560005260206000208054602035019055005b600080fd";

void BM_TokenTransfers(benchmark::State& st) {
  BenchReader reader;
  Address token = bench_address(0x70);
  Address sender = bench_address(0x5e);
  reader.install(token, bench_hex(kTokenCode));
  Bytes padded(32, 0);
  std::copy(sender.begin(), sender.end(), padded.begin() + 12);
  reader.slots[{token, Word::from_be32(crypto::keccak256(padded))}] = Word(1'000'000'000'000ULL);
  constexpr int kTransfers = 100'000;
  std::uint64_t gas = 0;
  for (auto _ : st) {
    State state(reader);
    for (int i = 0; i < kTransfers; ++i) {
      Transaction tx;
      tx.sender = sender;
      tx.to = token;
      tx.gas_limit = 100'000;
      tx.data.assign(64, 0);
      tx.data[31 - 0] = static_cast<std::uint8_t>(i % 251);  // recipient
      tx.data[30] = static_cast<std::uint8_t>(i / 251 % 251);
      tx.data[63] = 1;  // amount
      auto r = run_transaction(state, BlockEnv{}, tx);
      if (!r || r->status != Status::Success) {
        st.SkipWithError("transfer failed");
        break;
      }
      gas += r->gas_used;
    }
  }
  st.counters["transfers_per_s"] =
      benchmark::Counter(static_cast<double>(kTransfers) * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["gas_per_s"] = benchmark::Counter(static_cast<double>(gas), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TokenTransfers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velta::evm
