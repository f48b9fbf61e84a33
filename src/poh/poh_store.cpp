#include "poh/poh_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "crypto/blake3.hpp"
#include "poh/log_target.hpp"
#include "storage/rocks_options.hpp"
#include "util/duration_format.hpp"
#include "util/log.hpp"
#include "util/replace_file.hpp"

namespace velta::poh {

// The store and, for a scratch store, the temporary folder it lives in (removed with it).
struct PohStore {
  std::unique_ptr<rocksdb::DB> db;
  std::string scratch_dir;
  ~PohStore() {
    db.reset();
    if (!scratch_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir, ec);
    }
  }
};

namespace {

std::string poh_store_os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

rocksdb::Options poh_store_options() {
  rocksdb::Options options;
  storage::apply_low_resource_options(options);
  options.create_if_missing = true;
  return options;
}

void poh_store_put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t poh_store_get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A fresh store in a new temporary folder, which goes away with the store.
Result<std::unique_ptr<PohStore>, std::string> open_poh_scratch_store_in_temp(const char* tempdir_error,
                                                                               const char* open_error) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / ".tmpXXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    return Err(fmt::format("{}: {}", tempdir_error, ec ? ec.message() : poh_store_os_error(errno)));
  }
  auto store = std::make_unique<PohStore>();
  store->scratch_dir = pattern;
  rocksdb::DB* raw = nullptr;
  auto status = rocksdb::DB::Open(poh_store_options(), pattern, &raw);
  if (!status.ok()) return Err(fmt::format("{}: {}", open_error, status.ToString()));
  store->db.reset(raw);
  return store;
}

void load_and_save_snapshot(PohService& service, const std::string& path) {
  if (auto loaded = load_poh_snapshot(service, path); !loaded) {
    VLOG_WARN(kLogTarget, "Snapshot load failed: {}. Continuing with DB state.", loaded.error());
  }
  if (auto saved = save_poh_snapshot(service, path); !saved) {
    VLOG_WARN(kLogTarget, "Initial snapshot save failed: {}", saved.error());
  }
}

}  // namespace

PohService::PohService(std::vector<PohEntry> history, std::unique_ptr<PohStore> store, Hash32 current_hash)
    : history_(std::move(history)), store_(std::move(store)), current_hash_(current_hash) {}

PohService::~PohService() = default;

std::vector<PohEntry> PohService::history() const {
  std::lock_guard lock(history_mutex_);
  return history_;
}

void PohService::replace_history(std::vector<PohEntry> entries) {
  std::lock_guard lock(history_mutex_);
  history_ = std::move(entries);
}

std::optional<PohEntry> PohService::latest_entry() const {
  std::lock_guard lock(history_mutex_);
  if (history_.empty()) return std::nullopt;
  return history_.back();
}

Hash32 PohService::current_hash() const {
  std::lock_guard lock(current_hash_mutex_);
  return current_hash_;
}

PohPaths poh_paths(const std::string& data_dir) {
  PohPaths paths;
  paths.store_dir = fmt::format("{}/poh_storage", data_dir);
  paths.snapshot_dir = fmt::format("{}/poh_snapshots", data_dir);
  paths.snapshot_file = fmt::format("{}/latest_snapshot.bin", paths.snapshot_dir);
  return paths;
}

Result<std::shared_ptr<PohService>, std::string> open_poh_store(const std::string& data_dir) {
  const PohPaths paths = poh_paths(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(paths.snapshot_dir, ec);
  if (ec) return Err(fmt::format("Failed to create PoH snapshot dir {}: {}", paths.snapshot_dir, ec.message()));

  std::unique_ptr<PohStore> store;
  rocksdb::DB* raw = nullptr;
  auto status = rocksdb::DB::Open(poh_store_options(), paths.store_dir, &raw);
  if (status.ok()) {
    VLOG_INFO(kLogTarget, "PoH RocksDB opened at {}", paths.store_dir);
    store = std::make_unique<PohStore>();
    store->db.reset(raw);
  } else {
    VLOG_WARN(kLogTarget, "PoH RocksDB open failed at {}: {}. Falling back to in-memory PoH.", paths.store_dir,
              status.ToString());
    auto scratch = open_poh_scratch_store_in_temp("Failed to create tempdir for in-mem PoH", "Failed to open in-mem RocksDB");
    if (!scratch) return Err(std::move(scratch.error()));
    store = std::move(*scratch);
  }

  std::string last;
  Hash32 current{};
  auto got = store->db->Get(rocksdb::ReadOptions(), "last_poh", &last);
  if (got.ok()) {
    // A stored hash of another length cannot be the current hash.
    if (last.size() != current.size()) {
      return Err(fmt::format("DB get last_poh failed: stored hash is {} bytes, expected {}", last.size(), current.size()));
    }
    std::memcpy(current.data(), last.data(), current.size());
  } else if (!got.IsNotFound()) {
    return Err(fmt::format("DB get last_poh failed: {}", got.ToString()));
  }
  std::uint64_t sequence = 0;
  std::string seq_bytes;
  if (store->db->Get(rocksdb::ReadOptions(), "poh_sequence", &seq_bytes).ok() && seq_bytes.size() == 8) {
    sequence = poh_store_get_u64(reinterpret_cast<const std::uint8_t*>(seq_bytes.data()));
  }
  std::vector<PohEntry> history{PohEntry{Bytes(current.begin(), current.end()), sequence}};
  auto service = std::make_shared<PohService>(std::move(history), std::move(store), current);
  load_and_save_snapshot(*service, paths.snapshot_file);
  return service;
}

Result<std::shared_ptr<PohService>, std::string> open_scratch_poh_store() {
  auto scratch = open_poh_scratch_store_in_temp("failed to create tempdir for in-mem PoH", "failed to open in-mem RocksDB");
  if (!scratch) return Err(std::move(scratch.error()));
  std::vector<PohEntry> history{PohEntry{Bytes(32, 0), 0}};
  return std::make_shared<PohService>(std::move(history), std::move(*scratch), Hash32{});
}

Result<std::shared_ptr<PohService>, std::string> start_poh_service(const std::string& data_dir) {
  auto opened = open_poh_store(data_dir);
  if (opened) {
    VLOG_INFO(kLogTarget, "PoH RocksDB opened successfully (post-state init)");
    return opened;
  }
  if (opened.error().find("LOCK") != std::string::npos) {
    VLOG_WARN(kLogTarget, "PoH RocksDB locked, falling back to in-memory PoH");
    return open_scratch_poh_store();
  }
  VLOG_ERROR(kLogTarget, "Failed to initialize PoH service: {}", opened.error());
  return opened;
}

Bytes encode_poh_snapshot(const std::vector<PohEntry>& entries) {
  Bytes out;
  std::size_t size = 8;
  for (const auto& e : entries) size += 16 + e.hash.size();
  out.reserve(size);
  poh_store_put_u64(out, entries.size());
  for (const auto& e : entries) {
    poh_store_put_u64(out, e.hash.size());
    out.insert(out.end(), e.hash.begin(), e.hash.end());
    poh_store_put_u64(out, e.sequence);
  }
  return out;
}

std::optional<std::vector<PohEntry>> decode_poh_snapshot(ByteView bytes) {
  std::size_t pos = 0;
  auto remaining = [&] { return bytes.size() - pos; };
  if (remaining() < 8) return std::nullopt;
  const std::uint64_t count = poh_store_get_u64(bytes.data());
  pos += 8;
  std::vector<PohEntry> entries;
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kPohSnapshotReserveCap)));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (remaining() < 8) return std::nullopt;
    const std::uint64_t len = poh_store_get_u64(bytes.data() + pos);
    pos += 8;
    // The length comes from the file: check it against what is left before using it.
    if (len > remaining()) return std::nullopt;
    PohEntry entry;
    entry.hash.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                      bytes.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += static_cast<std::size_t>(len);
    if (remaining() < 8) return std::nullopt;
    entry.sequence = poh_store_get_u64(bytes.data() + pos);
    pos += 8;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Status load_poh_snapshot(PohService& service, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return Err(fmt::format("No PoH snapshot found at {}.", path));
    return Err(fmt::format("Failed to open PoH snapshot {}: {}", path, poh_store_os_error(err)));
  }
  struct PohSnapshotFd {
    int fd;
    ~PohSnapshotFd() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(fmt::format("Failed to get metadata for {}: {}", path, poh_store_os_error(errno)));
  if (st.st_size == 0) return Err(fmt::format("Snapshot file {} is empty.", path));
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return Err(fmt::format("Failed to mmap {}: {}", path, poh_store_os_error(errno)));
  auto decoded = decode_poh_snapshot(ByteView(static_cast<const std::uint8_t*>(mapped), size));
  ::munmap(mapped, size);
  if (!decoded) return Err(fmt::format("Failed to deserialize PoH snapshot from {}", path));
  service.replace_history(std::move(*decoded));
  VLOG_INFO(kLogTarget, "Loaded PoH snapshot from {}", path);
  return {};
}

Status save_poh_snapshot(const PohService& service, const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Err(ec.message());
  }
  const auto started = std::chrono::steady_clock::now();
  const Bytes bytes = encode_poh_snapshot(service.history());
  // Written beside the file, synced and renamed over it: a crash keeps the old snapshot.
  if (auto written = util::replace_file_contents(path, ByteView(bytes)); !written) return written;
  VLOG_INFO(kLogTarget, "[PoH] Snapshot saved to {} in {}", path,
            util::format_duration(std::chrono::steady_clock::now() - started));
  return {};
}

bool validate_poh_sequence(const PohEntry& next, const PohEntry& previous) {
  if (next.sequence <= previous.sequence) {
    VLOG_WARN(kLogTarget, "PoH validation failed: sequence did not advance.");
    return false;
  }
  if (next.sequence != previous.sequence + 1) {
    VLOG_WARN(kLogTarget, "PoH validation failed: non-consecutive sequence (prev={}, new={})", previous.sequence,
              next.sequence);
    return false;
  }
  const Hash32 expected = crypto::blake3(ByteView(previous.hash));
  if (next.hash.size() != expected.size() || !std::equal(expected.begin(), expected.end(), next.hash.begin())) {
    VLOG_WARN(kLogTarget, "PoH validation failed: hash mismatch for sequence {}", next.sequence);
    return false;
  }
  return true;
}

}  // namespace velta::poh
