#pragma once
// Shared by the benchmarks: a scratch folder removed at the end, a main
// database in it, and a block of signed-form transfers among funded accounts.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockchain/execution/block_execution.hpp"
#include "crypto/blake3.hpp"
#include "runtime/testing.hpp"
#include "storage/database.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction.hpp"
#include "util/base58.hpp"

namespace velta::bench {

// In memory (/dev/shm when it exists: figures of the code, not of the disk) or
// in the temporary folder on disk.
class ScratchDir {
 public:
  enum class Place { memory, disk };
  explicit ScratchDir(const std::string& name, Place place = Place::memory) {
    std::filesystem::path base = place == Place::memory && std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    path_ = base / ("velta-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<storage::Database> open_bench_database(const ScratchDir& dir) {
  auto db = storage::Database::initialize(dir.sub("main"), storage::DatabaseIdentity{"bench-node", "bench-pubkey"});
  if (!db) {
    std::fprintf(stderr, "cannot open the bench database: %s\n", db.error().c_str());
    std::abort();
  }
  return std::move(*db);
}

// Address text of account i: base58 of 32 bytes, as a real account key reads.
inline std::string bench_account(std::size_t i) {
  const std::string seed = "bench account " + std::to_string(i);
  return util::base58_encode(crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size())));
}

// `count` transfers between random distinct accounts of `accounts` (fixed
// seed), each with its canonical hash; the signature is a placeholder
// (execution takes them pre-verified).
inline std::vector<transaction::Transaction> bench_transfers(const std::vector<std::string>& accounts,
                                                             std::size_t count, std::uint64_t last_valid_slot) {
  std::mt19937_64 rng(41);
  std::uniform_int_distribution<std::size_t> pick(0, accounts.size() - 1);
  std::vector<transaction::Transaction> txs(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& t = txs[i];
    const std::size_t from = pick(rng);
    std::size_t to = pick(rng);
    if (to == from) to = (to + 1) % accounts.size();
    t.transaction_type = transaction::TransactionType::Transfer;
    t.from = accounts[from];
    t.public_key = t.from;
    t.to = accounts[to];
    t.amount = 1 + i % 1000;
    t.fee = 5'000;
    t.last_valid_slot = last_valid_slot;
    t.origin = transaction::TxOrigin::Local;
    t.signature = util::base58_encode(crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(&i), sizeof i)));
    t.tx_hash = transaction::canonical_tx_hash(t);
  }
  return txs;
}

inline runtime::Task<Result<blockchain::AccountDelta, blockchain::BlockchainError>> bench_load_account(
    const std::unordered_map<std::string, u128>* funded, std::string address) {
  auto it = funded->find(address);
  co_return blockchain::AccountDelta{it == funded->end() ? 0 : it->second, std::nullopt};
}

// The node refuses a block whose compact form exceeds its size limit (512 KiB,
// about 1,200 transfers), so a load of transfers is cut into blocks of this
// many.
inline constexpr std::size_t kBenchTransfersPerBlock = 1'000;

// A parent and `transfers` transfers among `accounts` funded accounts in blocks
// of kBenchTransfersPerBlock, with the execution services over a scratch
// database and an in-memory account loader; signatures and recent blockhashes
// pass. Every block executes against the funded state.
class BenchBlockFixture {
 public:
  BenchBlockFixture(const std::string& name, std::size_t accounts, std::size_t transfers,
                    ScratchDir::Place place = ScratchDir::Place::memory)
      : dir_(name, place), db_(open_bench_database(dir_)) {
    for (std::size_t i = 0; i < accounts; ++i) {
      accounts_.push_back(bench_account(i));
      funded_.emplace(accounts_.back(), u128(1'000'000'000'000));
    }
    parent.index = 0;
    parent.hash = "parent";
    parent.state_root = std::string(64, '0');
    auto all = bench_transfers(accounts_, transfers, 1'000'000);
    for (std::size_t first = 0; first < all.size(); first += kBenchTransfersPerBlock) {
      blockchain::Block block;
      block.index = 1 + blocks.size();
      block.slot = 10 + blocks.size();
      block.hash = "bench-block-" + std::to_string(block.index);
      block.previous_hash = "parent";
      block.leader_pubkey = accounts_[0];
      const std::size_t last = std::min(all.size(), first + kBenchTransfersPerBlock);
      block.transactions.assign(std::make_move_iterator(all.begin() + std::ptrdiff_t(first)),
                                std::make_move_iterator(all.begin() + std::ptrdiff_t(last)));
      blocks.push_back(std::move(block));
    }
    services.database = db_;
    services.load_account = [this](std::string a) { return bench_load_account(&funded_, std::move(a)); };
    services.validate_recent_blockhash = [](const transaction::Transaction&, std::uint64_t,
                                            const blockchain::Blockchain*) -> blockchain::BlockchainStatus {
      return {};
    };
    services.verify_transaction = [](const transaction::Transaction&, std::uint64_t) -> blockchain::BlockchainStatus {
      return {};
    };
    services.staking_state_digest = [](const storage::Database&) -> Result<Hash32, blockchain::BlockchainError> {
      return Hash32{};
    };
    options.parent = &parent;
    options.pre_verified = true;
  }
  ~BenchBlockFixture() { services = {}; }

  // Executes block i with a fresh dedup cache.
  Result<blockchain::BlockApplyResult, blockchain::BlockchainError> execute(std::size_t i) {
    cache_ = std::make_unique<blockchain::AncestorTxCache>();
    services.dedup_cache = cache_.get();
    return runtime::run_to_completion(blockchain::execute_block_transactions(blocks[i], options, services));
  }
  // Frees the last dedup cache (outside a timed part).
  void drop_cache() {
    services.dedup_cache = nullptr;
    cache_.reset();
  }
  const std::shared_ptr<storage::Database>& database() const { return db_; }

 private:
  ScratchDir dir_;
  std::shared_ptr<storage::Database> db_;
  std::vector<std::string> accounts_;
  std::unordered_map<std::string, u128> funded_;
  std::unique_ptr<blockchain::AncestorTxCache> cache_;

 public:
  blockchain::Block parent;
  std::vector<blockchain::Block> blocks;
  blockchain::BlockExecutionServices services;
  blockchain::BlockExecutionOptions options;
};

}  // namespace velta::bench
