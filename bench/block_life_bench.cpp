// Life of produced blocks of 50,000 transfers in all after execution (50 blocks
// of 1,000: the node refuses a block of 50,000 for its size limit): the
// transaction hashes, the Merkle root, the block hash, the compact block
// record, the undo record and state delta, the commit batch (accounts, undo,
// delta, confirmed transactions, the block), and the RocksDB write of that
// batch as the database writer does it (the node's options, WAL on), then the
// write-ahead log synced as durable writes do; the database lies in the
// temporary folder on disk (TMPDIR). Prints each stage's share of the whole.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string_view>

#include "bench_support.hpp"
#include "blockchain/block_compact.hpp"
#include "blockchain/block_hash.hpp"
#include "blockchain/production/block_generation.hpp"
#include "blockchain/state/block_undo.hpp"
#include "blockchain/state_root.hpp"
#include "storage/commit_batch.hpp"
#include "util/hex.hpp"

namespace {

using namespace velta;

constexpr std::size_t kLifeBenchAccounts = 100'000;
constexpr std::size_t kLifeBenchTransfers = 50'000;

enum LifeStage : std::size_t {
  kTxHashes,
  kMerkle,
  kBlockHash,
  kEncode,
  kUndoDelta,
  kBatch,
  kWrite,
  kSyncedWrite,
  kStages
};
constexpr std::array<std::string_view, kStages> kLifeStageNames = {"tx hashes",     "merkle root",   "block hash",
                                                                   "compact block", "undo + delta",  "commit batch",
                                                                   "rocksdb write", "sync (durable)"};

void BM_BlockLife(benchmark::State& state) {
  bench::BenchBlockFixture fixture("block-life", kLifeBenchAccounts, kLifeBenchTransfers,
                                   bench::ScratchDir::Place::disk);
  std::vector<blockchain::BlockApplyResult> results;
  for (std::size_t b = 0; b < fixture.blocks.size(); ++b) {
    auto executed = fixture.execute(b);
    if (!executed) {
      state.SkipWithError(executed.error().to_string().c_str());
      return;
    }
    fixture.blocks[b].state_root = executed->state_root;
    results.push_back(std::move(*executed));
  }
  fixture.drop_cache();
  storage::Store& store = fixture.database()->db();

  std::array<double, kStages> seconds{};
  std::uint64_t round = 0;
  auto lap = [&seconds](LifeStage stage, auto&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    seconds[stage] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  std::uint64_t stored = 0;
  for (auto _ : state) {
    ++round;
    for (std::size_t b = 0; b < fixture.blocks.size(); ++b) {
      blockchain::Block& block = fixture.blocks[b];
      const blockchain::BlockApplyResult& result = results[b];
      block.index = ++stored;
      std::vector<Hash32> hashes(block.transactions.size());
      lap(kTxHashes, [&] {
        for (std::size_t i = 0; i < block.transactions.size(); ++i) {
          auto& tx = block.transactions[i];
          tx.tx_hash = transaction::canonical_tx_hash(tx);
          if (!util::hex_decode_into(tx.tx_hash, hashes[i])) std::abort();
        }
      });
      lap(kMerkle, [&] { block.tx_root = blockchain::production::provisional_tx_root(hashes); });
      lap(kBlockHash, [&] { block.hash = blockchain::compute_block_hash(block); });
      Bytes durable;
      lap(kEncode, [&] {
        auto encoded = blockchain::encode_block_record(block);
        if (!encoded) std::abort();
        durable = std::move(*encoded);
      });
      std::optional<Bytes> undo;
      Bytes delta;
      lap(kUndoDelta, [&] {
        auto u = blockchain::encode_undo_block(blockchain::build_undo_block(result));
        auto record = blockchain::verify_apply_result_state_root(block, result);
        if (!u || !record) std::abort();
        auto d = blockchain::serialize_state_delta(*record);
        if (!d) std::abort();
        undo = std::move(*u);
        delta = std::move(*d);
      });
      std::optional<storage::WriteBatch> batch;
      lap(kBatch, [&] {
        storage::BlockCommitInput input;
        input.db = fixture.database()->db_handle();
        input.account_updates =
            std::map<std::string, account::AccountData>(result.accounts.begin(), result.accounts.end());
        input.block_hash = block.hash;
        input.undo_key = block.hash;
        input.undo_block = std::move(undo);
        input.state_delta = std::move(delta);
        input.index = block.index;
        input.slot = block.slot;
        input.committed_hash = block.hash;
        input.confirmed_transactions = block.transactions;
        input.durable_block = std::move(durable);
        auto built = storage::persist_confirmed_transactions(input);
        if (!built) std::abort();
        batch.emplace(std::move(*built));
      });
      lap(kWrite, [&] {
        if (!store.write(*batch)) std::abort();
      });
      lap(kSyncedWrite, [&] {
        if (!store.flush_wal(true)) std::abort();
      });
      state.PauseTiming();
      batch.reset();
      state.ResumeTiming();
    }
  }
  double total = 0;
  for (double s : seconds) total += s;
  state.SetItemsProcessed(std::int64_t(round * kLifeBenchTransfers));
  std::printf(
      "block life of %zu transfers in %zu blocks: %.1f ms for all, "
      "%.0f transfers/s\n",
      kLifeBenchTransfers, fixture.blocks.size(), 1e3 * total / double(round),
      double(round * kLifeBenchTransfers) / total);
  for (std::size_t s = 0; s < kStages; ++s) {
    std::printf("  %-16s %8.2f ms  %5.1f%%\n", std::string(kLifeStageNames[s]).c_str(),
                1e3 * seconds[s] / double(round), 100.0 * seconds[s] / total);
    state.counters[std::string(kLifeStageNames[s]) + " %"] = 100.0 * seconds[s] / total;
  }
}
BENCHMARK(BM_BlockLife)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
