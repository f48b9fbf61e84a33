// Start-up cost of the main database: opening the 48 column families on a fresh folder, on
// an existing database whose families are empty, and on one that holds many table files.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <rocksdb/db.h>

#include "storage/schema.hpp"
#include "storage/store.hpp"

namespace {

namespace fs = std::filesystem;
using velta::storage::MAIN_COLUMN_FAMILIES;
using velta::storage::Store;

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("velta-open-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  return dir;
}

std::shared_ptr<Store> open_main(const fs::path& dir) {
  auto store = Store::open(dir.string(), MAIN_COLUMN_FAMILIES);
  if (!store) std::abort();
  return std::move(*store);
}

void BM_OpenFresh(benchmark::State& state) {
  const fs::path dir = scratch("fresh");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
    benchmark::DoNotOptimize(open_main(dir));
  }
  fs::remove_all(dir.parent_path());
}
BENCHMARK(BM_OpenFresh)->Unit(benchmark::kMillisecond);

// Writes about `tables` compacted table files into every family of the database at `dir`
// (small target file size, so nothing is left for a compaction at the next open).
void fill_tables(const fs::path& dir, int tables) {
  rocksdb::Options options;
  options.target_file_size_base = 64 << 10;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (std::string_view name : MAIN_COLUMN_FAMILIES) descriptors.emplace_back(std::string(name), options);
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  if (!rocksdb::DB::Open(options, dir.string(), descriptors, &handles, &db).ok()) std::abort();
  std::mt19937_64 rng(7);
  std::string value(1024, '\0');
  for (auto* cf : handles) {
    for (int i = 0; i < tables * 64; ++i) {
      for (char& c : value) c = static_cast<char>(rng());  // incompressible
      char key[16];
      std::snprintf(key, sizeof(key), "key-%08d", i);
      if (!db->Put(rocksdb::WriteOptions(), cf, key, value).ok()) std::abort();
    }
    if (!db->CompactRange(rocksdb::CompactRangeOptions(), cf, nullptr, nullptr).ok()) std::abort();
  }
  for (auto* cf : handles) db->DestroyColumnFamilyHandle(cf).PermitUncheckedError();
  db->Close().PermitUncheckedError();
  delete db;
}

// range(0): table files in every family before the timed opens.
void BM_OpenExisting(benchmark::State& state) {
  const fs::path dir = scratch("existing");
  open_main(dir);
  if (state.range(0) > 0) fill_tables(dir, static_cast<int>(state.range(0)));
  std::size_t tables = 0;
  for (const auto& entry : fs::directory_iterator(dir)) tables += entry.path().extension() == ".sst";
  state.counters["tables"] = static_cast<double>(tables);
  for (auto _ : state) benchmark::DoNotOptimize(open_main(dir));
  fs::remove_all(dir.parent_path());
}
BENCHMARK(BM_OpenExisting)->Arg(0)->Arg(2)->Arg(30)->Unit(benchmark::kMillisecond);

}  // namespace
