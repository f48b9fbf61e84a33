#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "account/append_vec.hpp"
#include "support.hpp"

namespace velta::account {
namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using test::TempDir;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class AppendVecTest : public ::testing::Test {
 protected:
  std::string account_path() const { return dir_.sub("accounts/slot_1/accounts_appendvec"); }
  std::string index_path() const { return dir_.sub("accounts/slot_1/index"); }
  std::shared_ptr<AppendVec> fresh(std::uint64_t length = FILE_CAPACITY) {
    auto made = AppendVec::create(account_path(), length);
    if (!made) ADD_FAILURE() << made.error().message << ": " << made.error().cause;
    return made ? *made : nullptr;
  }
  std::size_t files_in_slot() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(account_path()).parent_path())) {
      n += e.path().filename().string().rfind("accounts_appendvec", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // An index file whose 16 shards hold entries ending at 24 and 4,000.
  void write_index_with_two_entries() {
    AccountIndex index(NUM_SHARDS);
    index[shard_for_key("abc")]["abc"] = IndexEntry{0, 24, {}};
    const std::string long_key(44, 'k');
    index[shard_for_key(long_key)][long_key] = IndexEntry{3'900, 100, {}};
    write_file(index_path(), encode_index(index));
  }

  TempDir dir_;
};

TEST(AccountFileFormat, ShardOfAbcIs13AndIndexSizesAreExact) {
  EXPECT_EQ(shard_for_key("abc"), 13u);
  EXPECT_EQ(encode_index(AccountIndex(NUM_SHARDS)).size(), 136u);
  AccountIndex index(NUM_SHARDS);
  index[0]["abc"] = IndexEntry{0, 24, {}};
  index[5][std::string(44, 'x')] = IndexEntry{24, 100, {}};
  const Bytes encoded = encode_index(index);
  EXPECT_EQ(encoded.size(), 295u);
  EXPECT_EQ(*decode_index(encoded), index);
  EXPECT_FALSE(decode_index(Bytes{1, 2, 3, 4, 5}));
}

TEST_F(AppendVecTest, FreshFileIsFullSizeWithAnEmptyIndexFile) {
  auto file = fresh();
  EXPECT_EQ(fs::file_size(account_path()), FILE_CAPACITY);
  EXPECT_EQ(file_bytes(index_path()), encode_index(AccountIndex(NUM_SHARDS)));
  EXPECT_EQ(file->write_offset(), 0u);
  EXPECT_EQ(*file->read_at(0, 4096), Bytes(4096, 0));
}

TEST_F(AppendVecTest, SmallInitialLengthIsRaisedTo4096) {
  fresh(100);
  EXPECT_EQ(fs::file_size(account_path()), 4096u);
}

TEST_F(AppendVecTest, RecordLayoutIsGolden) {
  auto file = fresh();
  auto placed = file->append("abc", Bytes{1, 2, 3, 4, 5});
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->offset, 0u);
  EXPECT_EQ(placed->length, 24u);
  const Bytes expected{3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 5, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(*file->read_at(0, 24), expected);
  EXPECT_EQ(*file->get("abc"), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(file->append("d", {})->offset, 24u);
  EXPECT_EQ(*file->get("d"), Bytes{});
}

TEST_F(AppendVecTest, EmptyKeyAndOversizedRecordAreRefusedWithoutChange) {
  auto file = fresh();
  ASSERT_TRUE(file->append("abc", Bytes{1}));
  auto empty = file->append("", Bytes{1});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Invalid key length");
  auto huge = file->append("k", Bytes(FILE_CAPACITY - 16, 0));  // one byte more than fits anywhere
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "Record exceeds account file capacity");
  EXPECT_EQ(file->write_offset(), 20u);
  EXPECT_EQ(files_in_slot(), 1u);
}

TEST_F(AppendVecTest, ReappendedKeyReadsItsNewestDataAndUnknownKeysAreAbsent) {
  auto file = fresh();
  ASSERT_TRUE(file->append("k", bytes_of("first")));
  ASSERT_TRUE(file->append("k", bytes_of("second")));
  EXPECT_EQ(*file->get("k"), bytes_of("second"));
  EXPECT_EQ(*file->read_at(17, 5), bytes_of("first"));
  EXPECT_FALSE(file->get("never"));
}

TEST_F(AppendVecTest, ReadAtIsBoundedByTheMapping) {
  auto file = fresh(4096);
  EXPECT_TRUE(file->read_at(4000, 96));
  EXPECT_FALSE(file->read_at(4000, 97));
  EXPECT_FALSE(file->read_at(UINT64_MAX, 2));
}

TEST_F(AppendVecTest, RecordEndingAtCapacityFitsAndOneByteMoreRotates) {
  auto file = fresh();
  const Bytes first(1000, 7);
  ASSERT_TRUE(file->append("a", first));  // 1,017 bytes
  const std::uint64_t used = file->write_offset();
  auto exact = file->append("b", Bytes(FILE_CAPACITY - used - 17, 1));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->offset + exact->length, FILE_CAPACITY);
  EXPECT_EQ(files_in_slot(), 1u);

  // A fresh handle at the same place: one byte more than what fits.
  auto again = fresh();
  ASSERT_TRUE(again->append("a", first));
  const Bytes before = file_bytes(account_path());
  CapturedLog log;
  auto rotated = again->append("b", Bytes(FILE_CAPACITY - used - 16, 2));
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->offset, 0u);
  EXPECT_TRUE(log.contains("Rotated AppendVec"));
  EXPECT_EQ(files_in_slot(), 2u);
  EXPECT_NE(again->path(), account_path());
  EXPECT_FALSE(again->get("a"));  // written before the rotation
  EXPECT_EQ(file_bytes(account_path()), before);
  EXPECT_EQ(fs::file_size(again->path()), FILE_CAPACITY);
}

TEST_F(AppendVecTest, ConcurrentAppendsAcrossARotationKeepEveryRecordIntact) {
  auto file = fresh();
  constexpr int kThreads = 8;
  constexpr int kEach = 16;
  const std::size_t data_len = 100'000;  // 128 records of ~100 kB: about 1.2 files
  struct Written {
    std::string key;
    AppendVec::Placement at;
    std::string path_after;
  };
  std::vector<std::vector<Written>> written(kThreads);
  CapturedLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto placed = file->append(key, Bytes(data_len, static_cast<std::uint8_t>(t * kEach + i)));
        ASSERT_TRUE(placed);
        written[t].push_back({key, *placed, {}});
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(log.count("Rotated AppendVec"), 1u);
  ASSERT_EQ(files_in_slot(), 2u);

  const Bytes old_file = file_bytes(account_path());
  const Bytes new_file = file_bytes(file->path());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const Written& w = written[t][i];
      const auto fill = static_cast<std::uint8_t>(t * kEach + i);
      const Bytes expected(data_len, fill);
      if (auto current = file->get(w.key)) {
        EXPECT_EQ(*current, expected) << w.key;
        continue;
      }
      // Appended before the rotation: its bytes are in the old file at its placement.
      ASSERT_LE(w.at.offset + w.at.length, old_file.size());
      const Bytes stored(old_file.begin() + static_cast<std::ptrdiff_t>(w.at.offset + w.at.length - data_len),
                         old_file.begin() + static_cast<std::ptrdiff_t>(w.at.offset + w.at.length));
      EXPECT_EQ(stored, expected) << w.key;
    }
  }
  EXPECT_GT(new_file.size(), 0u);
}

TEST_F(AppendVecTest, ReopenRestoresTheIndexAndTheWriteOffsetFromIt) {
  fresh();
  write_index_with_two_entries();
  auto restored = fresh();
  EXPECT_EQ(restored->write_offset(), 4'000u);
  EXPECT_EQ(restored->index_len(), 2u);
}

TEST_F(AppendVecTest, ReopenedFileWithItsCreationIndexStartsAgainAtZero) {
  auto file = fresh();
  ASSERT_TRUE(file->append("abc", Bytes{1}));
  file.reset();
  auto reopened = fresh();
  EXPECT_EQ(reopened->write_offset(), 0u);
  EXPECT_FALSE(reopened->get("abc"));
}

TEST_F(AppendVecTest, ExistingFileWithoutIndexIsReusedFromOffsetZero) {
  fs::create_directories(fs::path(account_path()).parent_path());
  write_file(account_path(), Bytes(5000, 9));
  auto file = fresh();
  EXPECT_EQ(file->write_offset(), 0u);
  EXPECT_EQ(fs::file_size(account_path()), FILE_CAPACITY);
  EXPECT_EQ(*file->read_at(0, 1), Bytes{9});  // not truncated
  EXPECT_EQ(fs::file_size(index_path()), 136u);
}

TEST_F(AppendVecTest, MismatchedOrGarbledIndexGivesAnEmptyIndex) {
  fresh();
  AccountIndex eight(8);
  eight[0]["abc"] = IndexEntry{0, 24, {}};
  write_file(index_path(), encode_index(eight));
  {
    CapturedLog log;
    auto restored = AppendVec::restore_from_disk(account_path());
    ASSERT_TRUE(restored);
    EXPECT_EQ((*restored)->index_len(), 0u);
    EXPECT_TRUE(log.contains(
        "[AppendVec] restore_from_disk: shard count mismatch (loaded=8, expected=16) — using empty index"));
    EXPECT_TRUE(fs::exists(index_path()));
  }
  {
    CapturedLog log;
    auto created = fresh();
    EXPECT_EQ(created->write_offset(), 0u);
    EXPECT_TRUE(log.contains("[AppendVec] Shard count mismatch (loaded=8, expected=16) — rebuilding index"));
    EXPECT_FALSE(fs::exists(index_path()));
  }
  write_file(index_path(), Bytes{1, 2, 3, 4, 5});
  CapturedLog log;
  const std::size_t before = log.messages().size();
  auto restored = AppendVec::restore_from_disk(account_path());
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)->index_len(), 0u);
  EXPECT_EQ(log.messages().size(), before);
}

TEST_F(AppendVecTest, DirectoryInPlaceOfTheFileFailsCreate) {
  fs::create_directories(account_path());
  write_file(index_path(), encode_index(AccountIndex(NUM_SHARDS)));
  EXPECT_FALSE(AppendVec::restore_from_disk(account_path()));
  CapturedLog log;
  auto made = AppendVec::create(account_path(), FILE_CAPACITY);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Failed to create file");
  EXPECT_TRUE(log.contains("Failed to restore AppendVec: "));
  EXPECT_FALSE(fs::exists(index_path()));
}

TEST_F(AppendVecTest, RestoreKeepsOnlyTheFiveNewestAppendvecFiles) {
  fresh();
  const fs::path dir = fs::path(account_path()).parent_path();
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int i = 0; i < 7; ++i) {
    const fs::path p = dir / (std::string(1, static_cast<char>('a' + i)) + ".appendvec");
    write_file(p, Bytes{1});
    fs::last_write_time(p, base + std::chrono::minutes(i));
  }
  write_file(dir / "accounts_appendvec_1", Bytes{1});
  fresh();
  EXPECT_FALSE(fs::exists(dir / "a.appendvec"));
  EXPECT_FALSE(fs::exists(dir / "b.appendvec"));
  for (char c = 'c'; c <= 'g'; ++c) EXPECT_TRUE(fs::exists(dir / (std::string(1, c) + ".appendvec")));
  EXPECT_TRUE(fs::exists(dir / "accounts_appendvec_1"));
  EXPECT_TRUE(fs::exists(account_path()));
  fresh();  // five left: nothing more goes
  EXPECT_TRUE(fs::exists(dir / "c.appendvec"));
}

TEST_F(AppendVecTest, ChildThatAppendsAndExitsLeavesAFileThatReopens) {
  fresh();
  write_index_with_two_entries();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = AppendVec::restore_from_disk(account_path());
    if (file) (void)(*file)->append("child", Bytes(100, 1));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto reopened = fresh();
  EXPECT_EQ(reopened->write_offset(), 4'000u);
  EXPECT_TRUE(reopened->get("abc"));
}

TEST_F(AppendVecTest, TruncatedFileReadsAbsentAndAppendsMoveOn) {
  fresh();
  write_index_with_two_entries();
  fs::resize_file(account_path(), 2'000);
  auto file = AppendVec::restore_from_disk(account_path());
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)->get("abc"));
  EXPECT_FALSE((*file)->get(std::string(44, 'k')));  // ends at 4,000, past the mapping
  auto placed = (*file)->append("next", Bytes{1});     // the write offset lies past the mapping
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->offset, 0u);
  EXPECT_NE((*file)->path(), account_path());
}

TEST_F(AppendVecTest, StoredKeyLengthPastItsEntryReadsAbsent) {
  fresh();
  AccountIndex index(NUM_SHARDS);
  index[shard_for_key("abc")]["abc"] = IndexEntry{0, 24, {}};
  write_file(index_path(), encode_index(index));
  {
    std::fstream f(account_path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::uint64_t bogus = 1'000'000;
    f.write(reinterpret_cast<const char*>(&bogus), 8);
  }
  auto file = AppendVec::restore_from_disk(account_path());
  ASSERT_TRUE(file);
  EXPECT_FALSE((*file)->get("abc"));
}

TEST_F(AppendVecTest, FlushSucceedsOnAnOpenFile) {
  auto file = fresh();
  ASSERT_TRUE(file->append("abc", Bytes{1}));
  EXPECT_TRUE(file->flush());
}

}  // namespace
}  // namespace velta::account
