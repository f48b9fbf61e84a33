#include "account/append_vec.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "account/account_caches.hpp"
#include "codec/compact.hpp"
#include "crypto/blake3.hpp"
#include "crypto/siphash.hpp"
#include "util/log.hpp"

namespace velta::account {

template <class V, codec::RecordOf<IndexEntry> T>
void compact_fields(V& v, T& e) {
  v(e.offset, e.length, e.digest);
}

namespace {
namespace fs = std::filesystem;

using StoredShard = std::vector<std::pair<std::string, IndexEntry>>;

AccountFileError os_error(int err) { return AccountFileError{std::error_code(err, std::system_category()).message(), {}}; }
AccountFileError os_error_with(std::string message, int err) {
  return AccountFileError{std::move(message), std::error_code(err, std::system_category()).message()};
}
AccountFileError fs_error_with(std::string message, const std::error_code& ec) {
  return AccountFileError{std::move(message), ec.message()};
}

AccountIndex empty_index() { return AccountIndex(NUM_SHARDS); }

std::uint64_t appendvec_read_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void appendvec_put_u64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Maps the whole open file shared for reading and writing.
FileResult<std::uint8_t*> map_file(int fd, std::uint64_t length) {
  void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Err(os_error(errno));
  return static_cast<std::uint8_t*>(p);
}

// The decoded index file, or nothing when it cannot be read or decoded.
std::optional<AccountIndex> read_index_file(const std::string& index_path) {
  std::ifstream in(index_path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return decode_index(bytes);
}

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::size_t shard_for_key(std::string_view key) {
  Bytes input(key.begin(), key.end());
  input.push_back(0xFF);
  return static_cast<std::size_t>(crypto::siphash13(crypto::SipKey{}, input) % NUM_SHARDS);
}

Bytes encode_index(const AccountIndex& index) {
  std::vector<StoredShard> shards;
  shards.reserve(index.size());
  for (const IndexShard& shard : index) shards.emplace_back(shard.begin(), shard.end());
  return *codec::compact_encode(shards);
}

std::optional<AccountIndex> decode_index(ByteView bytes) {
  auto shards = codec::compact_decode<std::vector<StoredShard>>(bytes);
  if (!shards) return std::nullopt;
  AccountIndex index;
  index.reserve(shards->size());
  for (StoredShard& shard : *shards) {
    IndexShard& out = index.emplace_back();
    for (auto& [key, entry] : shard) out.insert_or_assign(std::move(key), entry);
  }
  return index;
}

std::string index_path_for(const std::string& account_file_path) {
  return (fs::path(account_file_path).parent_path() / "index").string();
}

// ---- Opening ---------------------------------------------------------------------------

AppendVec::AppendVec(std::string path, int fd, std::uint8_t* map, std::uint64_t map_len, AccountIndex index,
                     std::uint64_t write_offset)
    : path_(std::move(path)), fd_(fd), map_(map), map_len_(map_len), index_(std::move(index)),
      write_offset_(write_offset) {}

AppendVec::~AppendVec() {
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(map_len_));
  if (fd_ >= 0) ::close(fd_);
}

FileResult<std::shared_ptr<AppendVec>> AppendVec::restore_from_disk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Err(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);
  auto map = map_file(fd, length);
  if (!map) {
    ::close(fd);
    return Err(std::move(map).error());
  }

  AccountIndex index = empty_index();
  const std::string index_path = index_path_for(path);
  if (exists_following_links(index_path)) {
    if (auto loaded = read_index_file(index_path)) {
      if (loaded->size() == NUM_SHARDS) {
        index = std::move(*loaded);
      } else {
        VLOG_WARN(kAccountLogTarget,
                  "[AppendVec] restore_from_disk: shard count mismatch (loaded={}, expected={}) — using empty index",
                  loaded->size(), NUM_SHARDS);
      }
    }
  }
  std::uint64_t write_offset = 0;
  for (const IndexShard& shard : index) {
    for (const auto& [key, entry] : shard) {
      const std::uint64_t end =
          entry.length > UINT64_MAX - entry.offset ? UINT64_MAX : entry.offset + entry.length;
      write_offset = std::max(write_offset, end);
    }
  }
  return std::shared_ptr<AppendVec>(new AppendVec(path, fd, *map, length, std::move(index), write_offset));
}

namespace {

// Deletes the oldest "*.appendvec" files of the handle's directory until five remain.
FileResult<void> prune_old_appendvec_files(const std::string& handle_path) {
  const fs::path current(handle_path);
  const fs::path dir = current.parent_path();
  if (dir.empty()) return Err(AccountFileError{"Invalid parent directory", {}});
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(fs_error_with("Failed to read directory", ec));
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".appendvec" || p == current) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const auto mtime = fs::file_time_type(std::chrono::duration_cast<fs::file_time_type::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    found.emplace_back(mtime, p);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; found.size() - i > 5; ++i) {
    std::error_code rm;
    fs::remove(found[i].second, rm);
  }
  return {};
}

}  // namespace

FileResult<std::shared_ptr<AppendVec>> AppendVec::create(const std::string& path, std::uint64_t initial_length) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return Err(AccountFileError{"Invalid parent directory", {}});
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Err(fs_error_with("Failed to create directory", ec));

  const std::string index_path = index_path_for(path);
  if (exists_following_links(path) && exists_following_links(index_path)) {
    auto restored = restore_from_disk(path);
    if (restored) {
      if (auto again = read_index_file(index_path); again && again->size() != NUM_SHARDS) {
        VLOG_WARN(kAccountLogTarget, "[AppendVec] Shard count mismatch (loaded={}, expected={}) — rebuilding index",
                  again->size(), NUM_SHARDS);
        ::unlink(index_path.c_str());
      }
      if (auto pruned = prune_old_appendvec_files(path); !pruned) return Err(std::move(pruned).error());
      return restored;
    }
    VLOG_WARN(kAccountLogTarget, "Failed to restore AppendVec: {}. Creating new.", restored.error().message);
    ::unlink(path.c_str());
    ::unlink(index_path.c_str());
  }

  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error_with("Failed to create file", errno));
  const std::uint64_t length = std::max(initial_length, kMinFileLength);
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(os_error_with("Failed to set file length", err));
  }
  auto map = map_file(fd, length);
  if (!map) {
    ::close(fd);
    return Err(AccountFileError{"Failed to create memory map", map.error().message});
  }
  std::shared_ptr<AppendVec> handle(new AppendVec(path, fd, *map, length, empty_index(), 0));
  if (auto written = handle->write_index_file(); !written) return Err(std::move(written).error());
  return handle;
}

FileResult<void> AppendVec::write_index_file() const {
  Bytes bytes;
  std::string index_path;
  {
    std::shared_lock lock(state_mutex_);
    index_path = index_path_for(path_);
    bytes = encode_index(index_);
  }
  const int fd = ::open(index_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error_with("Failed to open index file", errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Err(os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  ::close(fd);
  return {};
}

// ---- Records ---------------------------------------------------------------------------

FileResult<AppendVec::Placement> AppendVec::append(std::string_view key, ByteView data) {
  if (key.empty()) return Err(AccountFileError{"Invalid key length", {}});
  const std::uint64_t length = kRecordOverhead + key.size() + data.size();
  if (key.size() > FILE_CAPACITY || data.size() > FILE_CAPACITY || length > FILE_CAPACITY) {
    return Err(AccountFileError{"Record exceeds account file capacity", {}});
  }
  const Hash32 digest = crypto::blake3(data);
  const std::size_t shard = shard_for_key(key);

  std::lock_guard append_lock(append_mutex_);
  std::uint64_t offset = write_offset_.load(std::memory_order_relaxed);
  // map_len_ changes only under the append mutex, so it can be read here without the state lock.
  if (offset > FILE_CAPACITY - length || offset > map_len_ || length > map_len_ - offset) {
    if (auto rotated = rotate(); !rotated) return Err(std::move(rotated).error());
    offset = 0;
  }
  {
    std::unique_lock state(state_mutex_);
    std::uint8_t* p = map_ + offset;
    appendvec_put_u64(p, key.size());
    std::memcpy(p + 8, key.data(), key.size());
    appendvec_put_u64(p + 8 + key.size(), data.size());
    if (!data.empty()) std::memcpy(p + 16 + key.size(), data.data(), data.size());
    index_[shard].insert_or_assign(std::string(key), IndexEntry{offset, length, digest});
  }
  write_offset_.store(offset + length, std::memory_order_release);
  return Placement{offset, length};
}

FileResult<void> AppendVec::store(std::string_view key, ByteView data) {
  auto placed = append(key, data);
  if (!placed) return Err(std::move(placed).error());
  return {};
}

FileResult<void> AppendVec::rotate() {
  std::string old_path;
  {
    std::shared_lock lock(state_mutex_);
    old_path = path_;
  }
  const std::uint64_t ms = std::max(now_millis(), last_rotation_ms_ + 1);
  const std::string new_path =
      (fs::path(old_path).parent_path() / ("accounts_appendvec_" + std::to_string(ms))).string();
  const int fd = ::open(new_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error(errno));
  if (::ftruncate(fd, static_cast<off_t>(FILE_CAPACITY)) != 0) {
    const int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  auto map = map_file(fd, FILE_CAPACITY);
  if (!map) {
    ::close(fd);
    return Err(std::move(map).error());
  }
  last_rotation_ms_ = ms;

  int old_fd = -1;
  std::uint8_t* old_map = nullptr;
  std::uint64_t old_len = 0;
  {
    std::unique_lock state(state_mutex_);
    path_ = new_path;
    old_fd = std::exchange(fd_, fd);
    old_map = std::exchange(map_, *map);
    old_len = std::exchange(map_len_, FILE_CAPACITY);
    write_offset_.store(0, std::memory_order_release);
    index_ = empty_index();
  }
  VLOG_INFO(kAccountLogTarget, "Rotated AppendVec");
  if (old_map != nullptr) ::munmap(old_map, static_cast<std::size_t>(old_len));
  if (old_fd >= 0) ::close(old_fd);
  return {};
}

std::optional<Bytes> AppendVec::get(std::string_view key) const {
  const std::size_t shard = shard_for_key(key);
  std::shared_lock state(state_mutex_);
  if (shard >= index_.size()) return std::nullopt;
  auto it = index_[shard].find(std::string(key));
  if (it == index_[shard].end()) return std::nullopt;
  const IndexEntry& e = it->second;
  if (e.offset > map_len_ || e.length > map_len_ - e.offset || e.length < kRecordOverhead) return std::nullopt;
  const std::uint64_t end = e.offset + e.length;
  const std::uint64_t key_len = appendvec_read_u64(map_ + e.offset);
  if (key_len > e.length - kRecordOverhead) return std::nullopt;
  const std::uint64_t start = e.offset + kRecordOverhead + key_len;
  return Bytes(map_ + start, map_ + end);
}

std::optional<Bytes> AppendVec::read_at(std::uint64_t offset, std::uint64_t length) const {
  std::shared_lock state(state_mutex_);
  if (offset > map_len_ || length > map_len_ - offset) return std::nullopt;
  return Bytes(map_ + offset, map_ + offset + length);
}

FileResult<void> AppendVec::flush() const {
  std::shared_lock state(state_mutex_);
  if (::msync(map_, static_cast<std::size_t>(map_len_), MS_ASYNC) != 0) {
    return Err(os_error_with("Failed to flush mmap", errno));
  }
  return {};
}

std::string AppendVec::path() const {
  std::shared_lock state(state_mutex_);
  return path_;
}

std::uint64_t AppendVec::mapped_length() const {
  std::shared_lock state(state_mutex_);
  return map_len_;
}

std::size_t AppendVec::index_len() const {
  std::shared_lock state(state_mutex_);
  std::size_t n = 0;
  for (const IndexShard& shard : index_) n += shard.size();
  return n;
}

}  // namespace velta::account
