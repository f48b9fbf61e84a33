#pragma once
// Fixtures shared by the storage tests: a fresh temporary directory per test, removed with
// everything in it at the end; a main database opened inside it; a write actor joined at the
// end of its scope.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "blockchain/block.hpp"
#include "blockchain/block_compact.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "testing/temp_dir.hpp"

namespace velta::storage::testing {

// Under /dev/shm when it is writable: RocksDB syncs a lot while it creates 48 families.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("velta-storage", Place::shm_if_writable) {}
};

// A directory that a death test and its re-executed child ("threadsafe" style) share: the
// child runs the test body again and must find the same path. The parent removes it.
class DeathTestDir {
 public:
  explicit DeathTestDir(const std::string& name) {
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    owner_ = !child;
    const long pid = child ? static_cast<long>(::getppid()) : static_cast<long>(::getpid());
    std::error_code ec;
    path_ = test_support::TempDir::base(test_support::TempDir::Place::shm_if_writable) /
            ("velta-storage-death-" + name + "-" + std::to_string(pid));
    std::filesystem::create_directories(path_, ec);
  }
  ~DeathTestDir() {
    if (!owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  DeathTestDir(const DeathTestDir&) = delete;
  DeathTestDir& operator=(const DeathTestDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
  bool owner_ = true;
};

inline blockchain::Block make_block(std::uint64_t index, std::string hash, std::uint64_t slot = 0) {
  blockchain::Block b;
  b.index = index;
  b.hash = std::move(hash);
  b.slot = slot;
  b.previous_hash = "prev";
  return b;
}

inline Bytes encode(const blockchain::Block& block) { return *blockchain::encode_block_record(block); }

inline std::shared_ptr<Database> open_main(const TempDir& dir, const std::string& name = "main") {
  auto db = Database::initialize(dir.sub(name), DatabaseIdentity{"node-test", "pubkey-test"});
  if (!db) throw std::runtime_error("open failed: " + db.error());
  return std::move(*db);
}

// Closes a test's database, failing the test when anything else still holds it: a holder
// that outlives the test (a detached thread, a cache) closes it during process exit, and
// RocksDB aborts when that races its own static teardown.
inline void close_main(std::shared_ptr<Database>& db) {
  if (!db) return;
  EXPECT_EQ(db.use_count(), 1) << "the database is still held elsewhere";
  EXPECT_EQ(db->db_handle().use_count(), 1) << "the database's store is still held elsewhere";
  db.reset();
}

// The write actor over a test's database. At the end of its scope the queue closes and the
// thread, which holds the database, is waited for.
class JoinedDbWriter {
 public:
  explicit JoinedDbWriter(std::shared_ptr<Database> db) : spawned_(spawn_db_writer(std::move(db))) {}
  ~JoinedDbWriter() {
    spawned_.sender = DbWriterSender();
    spawned_.task.join();
  }
  JoinedDbWriter(const JoinedDbWriter&) = delete;
  JoinedDbWriter& operator=(const JoinedDbWriter&) = delete;

  const DbWriterSender* sender() const { return &spawned_.sender; }

 private:
  SpawnedDbWriter spawned_;
};

}  // namespace velta::storage::testing
