#pragma once
// Finding the shared account file of a slot.
//
// APPENDVEC_CACHE keeps the open handles of recently used slots (least recently used first
// out, capacity APPENDVEC_CACHE_SIZE). Beside it a registry remembers every handle that is
// still alive, so a slot evicted from the cache but still in use is handed out again instead
// of being opened a second time, and concurrent first lookups of one slot wait for a single
// load: a slot never has two handles, so two write offsets never cover one file.
//
// The file of slot s: "{data directory}/accounts/slot_{s}/accounts_appendvec", the data
// directory being the configuration's data_dir, else "./data/validator_{node_id|default}".
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "account/append_vec.hpp"
#include "node/config.hpp"
#include "node/data_dir.hpp"
#include "runtime/task.hpp"
#include "storage/slot_account_file.hpp"
#include "util/lru_map.hpp"

namespace velta::account {

using node::node_data_dir;
std::string slot_appendvec_path(const node::NodeConfig& config, std::uint64_t slot);

using AppendVecHandle = std::shared_ptr<AppendVec>;

class SlotAccountFileCache {
 public:
  explicit SlotAccountFileCache(std::size_t capacity);
  SlotAccountFileCache(const SlotAccountFileCache&) = delete;
  SlotAccountFileCache& operator=(const SlotAccountFileCache&) = delete;

  // The handle in use for the slot (promoted to most recently used), or nullptr.
  AppendVecHandle in_use(std::uint64_t slot);
  // Blocking: the handle in use, else the slot's file restored from disk or created (its
  // directory included). Errors: "Failed to create directory for slot {}: \"{}\"",
  // "Failed to create new AppendVec for slot {} after restore failed", "Failed to create new
  // AppendVec for slot {}", each with the underlying error as cause.
  FileResult<AppendVecHandle> open(std::uint64_t slot);
  // Blocking and open-only: as open(), but a slot without a file gives nullptr and nothing
  // is created. A file that cannot be restored: "Failed to restore AppendVec for slot {}".
  FileResult<AppendVecHandle> open_existing(std::uint64_t slot);

  std::size_t len() const;
  bool contains(std::uint64_t slot) const;
  void clear();

 private:
  FileResult<AppendVecHandle> load(std::uint64_t slot, bool create_missing);
  AppendVecHandle in_use_locked(std::uint64_t slot, AppendVecHandle& evicted);
  void remember_locked(std::uint64_t slot, const AppendVecHandle& handle, AppendVecHandle& evicted);

  mutable std::mutex mutex_;
  util::LruMap<std::uint64_t, AppendVecHandle> cache_;
  std::unordered_map<std::uint64_t, std::weak_ptr<AppendVec>> live_;
  std::unordered_map<std::uint64_t, std::shared_ptr<std::mutex>> loading_;
};

// Created on first use with the configured capacity.
SlotAccountFileCache& APPENDVEC_CACHE();

// The slot's shared handle; a miss loads on the blocking pool.
runtime::Task<FileResult<AppendVecHandle>> get_slot_appendvec(std::uint64_t slot);
// Open-only form for readers: nullptr when the slot has no file.
runtime::Task<FileResult<AppendVecHandle>> find_slot_appendvec(std::uint64_t slot);

// The database's opener of the start slot's file (the slot's own path, not the directory
// given); blocking.
Result<storage::SlotAccountFileHandle> open_slot_account_file(std::uint64_t slot, const std::string& directory);

}  // namespace velta::account
