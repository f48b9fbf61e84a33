#include "poh/poh_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/temp_dir.hpp"
#include "util/hex.hpp"

namespace velta::poh {
namespace {

using test_support::CapturedLog;
using test_support::ScopedCwd;
using test_support::TempDir;

constexpr const char* kSnapshot = "./data/validator_node1/poh_snapshots/latest_snapshot.bin";

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The PoH store of node "node1" in the working directory, opened directly.
std::unique_ptr<rocksdb::DB> open_node1_store() {
  rocksdb::Options options;
  options.create_if_missing = true;
  std::filesystem::create_directories("./data/validator_node1");
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, "./data/validator_node1/poh_storage", &raw).ok()) return nullptr;
  return std::unique_ptr<rocksdb::DB>(raw);
}

TEST(OpenPohStore, FirstStartWritesTheOneEntrySnapshot) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  CapturedLog log;
  auto service = open_poh_store("./data/validator_node1");
  ASSERT_TRUE(service) << service.error();
  const PohEntry zero{Bytes(32, 0), 0};
  EXPECT_EQ((*service)->history(), std::vector<PohEntry>{zero});
  EXPECT_EQ(current_poh_hash(**service), Hash32{});
  EXPECT_EQ(latest_poh_entry(**service), zero);
  EXPECT_TRUE(log.has(std::string("Snapshot load failed: No PoH snapshot found at ") + kSnapshot +
                          ".. Continuing with DB state.",
                      util::log::Level::warn));
  EXPECT_TRUE(log.contains("PoH RocksDB opened at ./data/validator_node1/poh_storage"));
  const Bytes golden = concat({le64(1), le64(32), Bytes(32, 0), le64(0)});
  ASSERT_EQ(golden.size(), 56u);
  EXPECT_EQ(file_bytes(kSnapshot), golden);
}

TEST(OpenPohStore, ReadsTheStoredEntryAndLoadsTheSnapshotOverIt) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  {
    auto db = open_node1_store();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "last_poh", std::string(32, '\x07')).ok());
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "poh_sequence", std::string("\x05\0\0\0", 4)).ok());
  }
  {
    auto service = open_poh_store("./data/validator_node1");
    ASSERT_TRUE(service) << service.error();
    Hash32 sevens;
    sevens.fill(7);
    EXPECT_EQ(current_poh_hash(**service), sevens);
    // A 4-byte sequence reads as 0.
    EXPECT_EQ((*service)->history(), (std::vector<PohEntry>{{Bytes(32, 7), 0}}));
  }
  const std::vector<PohEntry> two{{Bytes(32, 1), 10}, {Bytes(3, 2), 11}};
  write_bytes(kSnapshot, encode_poh_snapshot(two));
  auto service = open_poh_store("./data/validator_node1");
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)->history(), two);
  EXPECT_EQ(file_bytes(kSnapshot), encode_poh_snapshot(two));
}

TEST(OpenPohStore, ALockedStoreFallsBackToScratchAndStillUsesTheSnapshot) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto holder = open_node1_store();  // holds the store's lock
  ASSERT_TRUE(holder);
  const std::vector<PohEntry> snapshot{{Bytes(32, 9), 3}};
  write_bytes(kSnapshot, encode_poh_snapshot(snapshot));
  CapturedLog log;
  auto service = start_poh_service("./data/validator_node1");
  ASSERT_TRUE(service) << service.error();
  EXPECT_TRUE(log.has("PoH RocksDB open failed at ./data/validator_node1/poh_storage: ", util::log::Level::warn));
  EXPECT_TRUE(log.contains(". Falling back to in-memory PoH."));
  EXPECT_EQ((*service)->history(), snapshot);
  EXPECT_EQ(current_poh_hash(**service), Hash32{});
  EXPECT_TRUE(log.contains("PoH RocksDB opened successfully (post-state init)"));
}

TEST(PohSnapshot, LoadRejectsEmptyShortAndLyingFilesAndKeepsTheHistory) {
  TempDir dir;
  const std::string path = dir.sub("snap.bin");
  const Bytes one = encode_poh_snapshot({{Bytes(32, 4), 8}});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: loads
  };
  const std::string deserialize = "Failed to deserialize PoH snapshot from " + path;
  const Case cases[] = {
      {"empty", {}, "Snapshot file " + path + " is empty."},
      {"short count", Bytes(5, 0), deserialize},
      {"two announced, one present", concat({le64(2), Bytes(one.begin() + 8, one.end())}), deserialize},
      {"hash length past the end", concat({le64(1), le64(~0ull - 4), Bytes(40, 0)}), deserialize},
      {"huge count, nothing else", le64(~0ull), deserialize},
      {"trailing bytes", concat({one, Bytes{1, 2, 3}}), ""},
  };
  auto service = open_scratch_poh_store();
  ASSERT_TRUE(service);
  const std::vector<PohEntry> original = (*service)->history();
  for (const Case& c : cases) {
    write_bytes(path, c.bytes);
    auto loaded = load_poh_snapshot(**service, path);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << c.name;
      EXPECT_EQ((*service)->history(), (std::vector<PohEntry>{{Bytes(32, 4), 8}})) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error(), c.error) << c.name;
      EXPECT_EQ((*service)->history(), original) << c.name;
    }
  }
  EXPECT_EQ(load_poh_snapshot(**service, dir.sub("missing.bin")).error(),
            "No PoH snapshot found at " + dir.sub("missing.bin") + ".");
}

TEST(PohSnapshot, SaveReplacesTheFileAndRoundTrips) {
  TempDir dir;
  const std::string path = dir.sub("deep/snap.bin");
  auto service = open_scratch_poh_store();
  ASSERT_TRUE(service);
  const std::vector<PohEntry> entries{{Bytes(32, 1), 1}, {Bytes{}, 2}, {Bytes(64, 3), 3}};
  (*service)->replace_history(entries);
  ASSERT_TRUE(save_poh_snapshot(**service, path));
  EXPECT_EQ(decode_poh_snapshot(file_bytes(path)), entries);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.sub("deep")), std::filesystem::directory_iterator{}),
            1);
}

TEST(ValidatePohSequence, ChecksSequenceThenHash) {
  const PohEntry previous{Bytes(32, 0), 5};
  auto next_hash = util::hex_decode("2ada83c1819a5372dae1238fc1ded123c8104fdaa15862aaee69428a1820fcda");
  ASSERT_TRUE(next_hash);
  struct Case {
    PohEntry next;
    bool valid;
    std::string warning;
  };
  const Case cases[] = {
      {{*next_hash, 5}, false, "PoH validation failed: sequence did not advance."},
      {{*next_hash, 4}, false, "PoH validation failed: sequence did not advance."},
      {{*next_hash, 7}, false, "PoH validation failed: non-consecutive sequence (prev=5, new=7)"},
      {{Bytes(next_hash->begin(), next_hash->end() - 1), 6}, false, "PoH validation failed: hash mismatch for sequence 6"},
      {{Bytes(32, 0), 6}, false, "PoH validation failed: hash mismatch for sequence 6"},
      {{*next_hash, 6}, true, ""},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    EXPECT_EQ(validate_poh_sequence(c.next, previous), c.valid) << c.warning;
    if (c.warning.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_TRUE(log.has(c.warning, util::log::Level::warn)) << c.warning;
    }
  }
}

}  // namespace
}  // namespace velta::poh
