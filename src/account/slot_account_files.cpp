#include "account/slot_account_files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "account/account_caches.hpp"
#include "node/config_cache.hpp"
#include "node/node_identity.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/log.hpp"

namespace velta::account {
namespace fs = std::filesystem;

std::string slot_appendvec_path(const node::NodeConfig& config, std::uint64_t slot) {
  return fmt::format("{}/accounts/slot_{}/accounts_appendvec", node_data_dir(config), slot);
}

SlotAccountFileCache::SlotAccountFileCache(std::size_t capacity) : cache_(capacity == 0 ? 1 : capacity) {}

AppendVecHandle SlotAccountFileCache::in_use_locked(std::uint64_t slot, AppendVecHandle& evicted) {
  if (AppendVecHandle* hit = cache_.get(slot)) return *hit;
  auto it = live_.find(slot);
  if (it == live_.end()) return nullptr;
  AppendVecHandle alive = it->second.lock();
  if (!alive) {
    live_.erase(it);
    return nullptr;
  }
  if (auto out = cache_.put(slot, alive)) evicted = std::move(out->second);
  return alive;
}

void SlotAccountFileCache::remember_locked(std::uint64_t slot, const AppendVecHandle& handle, AppendVecHandle& evicted) {
  if (auto out = cache_.put(slot, handle)) evicted = std::move(out->second);
  live_[slot] = handle;
  if (live_.size() > 2 * cache_.capacity() + 16) {
    std::erase_if(live_, [](const auto& kv) { return kv.second.expired(); });
  }
}

AppendVecHandle SlotAccountFileCache::in_use(std::uint64_t slot) {
  AppendVecHandle evicted;  // closed after the lock when this was its last holder
  std::lock_guard lock(mutex_);
  return in_use_locked(slot, evicted);
}

std::size_t SlotAccountFileCache::len() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

bool SlotAccountFileCache::contains(std::uint64_t slot) const {
  std::lock_guard lock(mutex_);
  return cache_.contains(slot);
}

void SlotAccountFileCache::clear() {
  util::LruMap<std::uint64_t, AppendVecHandle> gone(1);
  std::lock_guard lock(mutex_);
  gone = std::exchange(cache_, util::LruMap<std::uint64_t, AppendVecHandle>(cache_.capacity()));
}

FileResult<AppendVecHandle> SlotAccountFileCache::open(std::uint64_t slot) { return load(slot, true); }

FileResult<AppendVecHandle> SlotAccountFileCache::open_existing(std::uint64_t slot) { return load(slot, false); }

namespace {

// Restores or creates the slot's file, logging each step.
FileResult<AppendVecHandle> slot_file_restore_or_create(std::uint64_t slot) {
  VLOG_INFO(kAccountLogTarget, "[get_slot_appendvec] Cache MISS for slot {}. Attempting to load or create.", slot);
  if (util::log::enabled(util::log::Level::debug, kAccountLogTarget)) {
    const std::string key = node::node_pubkey_b58();
    VLOG_DEBUG(kAccountLogTarget, "🟢 [ACCOUNT] get_slot_appendvec() for slot {} using validator_{}", slot,
               key.substr(0, 8));
  }
  const std::string path = slot_appendvec_path(node::config_or_default(), slot);
  VLOG_INFO(kAccountLogTarget, "🟢 [ACCOUNT] Will create directory: \"{}\"", path);
  const std::string dir = fs::path(path).parent_path().string();
  VLOG_INFO(kAccountLogTarget, "🟢 [ACCOUNT] About to create_dir_all: \"{}\"", dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(AccountFileError{fmt::format("Failed to create directory for slot {}: \"{}\"", slot, dir), ec.message()});
  VLOG_INFO(kAccountLogTarget, "🟢 [ACCOUNT] Successfully created: \"{}\"", dir);

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    VLOG_INFO(kAccountLogTarget, "[get_slot_appendvec] AppendVec file exists for slot {}: {}. Attempting restore.", slot,
              path);
    auto restored = AppendVec::restore_from_disk(path);
    if (restored) {
      VLOG_INFO(kAccountLogTarget, "[get_slot_appendvec] Successfully restored AppendVec for slot {} from disk.", slot);
      return restored;
    }
    VLOG_WARN(kAccountLogTarget,
              "[get_slot_appendvec] Failed to restore AppendVec for slot {} from disk (path: {}): {}. Creating new.",
              slot, path, restored.error().message);
    auto created = AppendVec::create(path, FILE_CAPACITY);
    if (!created) {
      return Err(AccountFileError{fmt::format("Failed to create new AppendVec for slot {} after restore failed", slot),
                                  created.error().message});
    }
    return created;
  }
  VLOG_INFO(kAccountLogTarget, "[get_slot_appendvec] AppendVec file NOT found for slot {}: {}. Creating new.", slot,
            path);
  auto created = AppendVec::create(path, FILE_CAPACITY);
  if (!created) {
    return Err(AccountFileError{fmt::format("Failed to create new AppendVec for slot {}", slot), created.error().message});
  }
  return created;
}

// Restores the slot's file when it exists; nullptr when it does not. Creates nothing.
FileResult<AppendVecHandle> slot_file_restore_existing(std::uint64_t slot) {
  const std::string path = slot_appendvec_path(node::config_or_default(), slot);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AppendVecHandle{};
  auto restored = AppendVec::restore_from_disk(path);
  if (!restored) {
    return Err(AccountFileError{fmt::format("Failed to restore AppendVec for slot {}", slot), restored.error().message});
  }
  return restored;
}

}  // namespace

FileResult<AppendVecHandle> SlotAccountFileCache::load(std::uint64_t slot, bool create_missing) {
  AppendVecHandle evicted;
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard lock(mutex_);
    if (AppendVecHandle h = in_use_locked(slot, evicted)) return h;
    auto& g = loading_[slot];
    if (!g) g = std::make_shared<std::mutex>();
    gate = g;
  }
  // One load per slot at a time; a waiter finds the handle its predecessor loaded.
  std::lock_guard load_lock(*gate);
  FileResult<AppendVecHandle> result = AppendVecHandle{};
  {
    std::lock_guard lock(mutex_);
    if (AppendVecHandle h = in_use_locked(slot, evicted)) result = h;
  }
  if (!*result) {
    result = create_missing ? slot_file_restore_or_create(slot) : slot_file_restore_existing(slot);
  }
  std::lock_guard lock(mutex_);
  if (result && *result) {
    const bool fresh = !cache_.contains(slot);
    remember_locked(slot, *result, evicted);
    if (fresh && create_missing) VLOG_INFO(kAccountLogTarget, "[get_slot_appendvec] Cached new/restored AppendVec for slot {}.", slot);
  }
  if (auto it = loading_.find(slot); it != loading_.end() && it->second == gate && gate.use_count() == 2) {
    loading_.erase(it);
  }
  return result;
}

SlotAccountFileCache& APPENDVEC_CACHE() {
  static SlotAccountFileCache cache(static_cast<std::size_t>(load_account_config().appendvec_cache_capacity));
  return cache;
}

runtime::Task<FileResult<AppendVecHandle>> get_slot_appendvec(std::uint64_t slot) {
  VLOG_TRACE(kAccountLogTarget, "[get_slot_appendvec] Requesting AppendVec for slot {}", slot);
  if (AppendVecHandle hit = APPENDVEC_CACHE().in_use(slot)) {
    VLOG_INFO(kAccountLogTarget, "[get_slot_appendvec] Cache HIT for slot {}.", slot);
    co_return hit;
  }
  auto load = [slot] { return APPENDVEC_CACHE().open(slot); };
  co_return co_await runtime::run_blocking(std::move(load));
}

runtime::Task<FileResult<AppendVecHandle>> find_slot_appendvec(std::uint64_t slot) {
  if (AppendVecHandle hit = APPENDVEC_CACHE().in_use(slot)) co_return hit;
  auto load = [slot] { return APPENDVEC_CACHE().open_existing(slot); };
  co_return co_await runtime::run_blocking(std::move(load));
}

Result<storage::SlotAccountFileHandle> open_slot_account_file(std::uint64_t slot, const std::string&) {
  auto opened = APPENDVEC_CACHE().open(slot);
  if (!opened) return Err(opened.error().message + ": " + opened.error().cause);
  return storage::SlotAccountFileHandle(std::move(*opened));
}

}  // namespace velta::account
