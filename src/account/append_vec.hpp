#pragma once
// The per-slot account file: an append-only file mapped into memory as a whole, an
// in-memory index of 16 shards from key to its newest record, and the offset of the first
// free byte. When a record does not fit, the handle moves on to a fresh file
// "accounts_appendvec_{ms}" in the same directory; the full file stays on disk, unindexed.
//
// Record: u64 key length K (never 0) ‖ key ‖ u64 data length D ‖ data; all integers
// little-endian, records back to back from offset 0.
// Index file "index" beside the account file, written only when a fresh file is created:
// u64 shard count, then per shard u64 entry count and entries {u64 K, key, u64 offset,
// u64 length, 32-byte BLAKE3 of the data}. A fresh index is 136 bytes.
//
// The file is a derived store (the accounts column family is the source of truth): a
// reopened file takes its index from the index file, which normally describes an empty
// file, and starts writing again at offset 0.
//
// Concurrency: one append mutex covers reservation, write, index insert and rotation, so no
// record lands at an old offset in a new file and two rotations never race. Readers share
// the state lock and copy out; every range is checked against the mapping in 64-bit, so a
// stored length pointing past the mapping reads as absent. All calls block briefly (memory
// copies); create, restore and rotation do file-system work.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::account {

inline constexpr std::size_t NUM_SHARDS = 16;
inline constexpr std::uint64_t FILE_CAPACITY = 10'485'760;
inline constexpr std::uint64_t kMinFileLength = 4'096;
inline constexpr std::uint64_t kRecordOverhead = 16;

// An account-file error: a message with the underlying error attached; shown as the message.
struct AccountFileError {
  std::string message;
  std::string cause;  // empty when there is none

  const std::string& to_string() const { return message; }
};

template <class T>
using FileResult = Result<T, AccountFileError>;

struct IndexEntry {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // the whole record, 16 + K + D
  Hash32 digest{};           // BLAKE3 of the record's data

  bool operator==(const IndexEntry&) const = default;
};

using IndexShard = std::unordered_map<std::string, IndexEntry>;
using AccountIndex = std::vector<IndexShard>;

// SipHash-1-3 (zero key) of the key bytes followed by 0xFF, lowest 4 bits ("abc" -> 13).
std::size_t shard_for_key(std::string_view key);

// The index file format; decoding accepts any shard count and ignores trailing bytes.
Bytes encode_index(const AccountIndex& index);
std::optional<AccountIndex> decode_index(ByteView bytes);
// The file "index" in the account file's directory.
std::string index_path_for(const std::string& account_file_path);

class AppendVec {
 public:
  struct Placement {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  // Restores the file when it and its index file exist (pruning old "*.appendvec" files down
  // to five), else makes it fresh: sized to max(initial_length, 4096), empty index, index
  // file written and synced. A file that cannot be restored is deleted and made afresh.
  static FileResult<std::shared_ptr<AppendVec>> create(const std::string& path, std::uint64_t initial_length);
  // Reopens an existing file at its present length with the index from the index file
  // (an unreadable or mismatched index gives an empty one). Changes nothing on disk.
  static FileResult<std::shared_ptr<AppendVec>> restore_from_disk(const std::string& path);

  ~AppendVec();
  AppendVec(const AppendVec&) = delete;
  AppendVec& operator=(const AppendVec&) = delete;

  // Appends a record. Errors: "Invalid key length" (empty key); "Record exceeds account file
  // capacity" (longer than FILE_CAPACITY, nothing rotates); a rotation's file-system error.
  FileResult<Placement> append(std::string_view key, ByteView data);
  FileResult<void> store(std::string_view key, ByteView data);
  // The data of the key's newest record; nothing when absent or not within the mapping.
  std::optional<Bytes> get(std::string_view key) const;
  // A copy of the mapped range; nothing when it does not lie within the mapping.
  std::optional<Bytes> read_at(std::uint64_t offset, std::uint64_t length) const;
  // Asks for an asynchronous write-back of the whole mapping. Error: "Failed to flush mmap".
  FileResult<void> flush() const;

  std::string path() const;
  std::uint64_t write_offset() const { return write_offset_.load(std::memory_order_acquire); }
  std::uint64_t mapped_length() const;
  std::size_t index_len() const;

 private:
  AppendVec(std::string path, int fd, std::uint8_t* map, std::uint64_t map_len, AccountIndex index,
            std::uint64_t write_offset);
  FileResult<void> rotate();
  FileResult<void> write_index_file() const;

  mutable std::shared_mutex state_mutex_;  // path_, fd_, map_, map_len_, index_
  std::mutex append_mutex_;                // reservation, write and rotation
  std::string path_;
  int fd_;
  std::uint8_t* map_;
  std::uint64_t map_len_;
  AccountIndex index_;
  std::atomic<std::uint64_t> write_offset_;
  std::uint64_t last_rotation_ms_ = 0;
};

}  // namespace velta::account
