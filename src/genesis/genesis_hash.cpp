#include "genesis/genesis_hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "genesis/genesis_block.hpp"
#include "util/utf8.hpp"
#include "node/config_cache.hpp"
#include "sync/slot_clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "genesis/log_target.hpp"

namespace velta::genesis {
namespace {

std::optional<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Writes the whole file (create or truncate); the system error text on failure.
std::optional<std::string> write_text_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::system_category().message(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::system_category().message(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::system_category().message(errno);
  return std::nullopt;
}

std::once_flag g_runtime_once;
std::string g_runtime_hash;
std::atomic<bool> g_runtime_ready{false};
// The file write decided by the first computation, until persist_runtime_genesis_hash.
std::mutex g_pending_mutex;
std::optional<RuntimeGenesisHash> g_pending_hash_file;

}  // namespace

std::optional<std::string> read_genesis_hash_file(const std::string& path, std::string_view expected,
                                                  std::string_view label) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  std::string_view stored = util::trim_white_space(*text);
  bool well_formed = stored.size() == 64;
  for (char c : stored) well_formed = well_formed && is_hex_digit(c);
  if (!well_formed) {
    VLOG_WARN(kLogTarget, "⚠️ Genesis hash at {} is invalid ({} chars) - ignoring", path, stored.size());
    return std::nullopt;
  }
  if (stored != expected) {
    VLOG_WARN(kLogTarget, "⚠️ Ignoring stale genesis hash at {}: {} — runtime genesis is {}", path, stored, expected);
    return std::nullopt;
  }
  VLOG_INFO(kLogTarget, "🌱 Loaded canonical genesis hash ({})", label);
  return std::string(stored);
}

void persist_genesis_hash(const std::string& path, std::string_view hash) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      VLOG_WARN(kLogTarget, "⚠️ Failed to create genesis hash directory {}: {}", parent.string(), ec.message());
      return;
    }
  }
  if (auto err = write_text_file(path, hash)) {
    VLOG_WARN(kLogTarget, "⚠️ Failed to persist genesis hash to {}: {}", path, *err);
  }
}

RuntimeGenesisHash plan_runtime_genesis_hash(const std::string& consensus_directory, const std::string& legacy_path) {
  const std::string hash = compute_genesis_hash().hash;
  const std::string constant = builtin_canonical_genesis_hash();
  if (hash != constant) {
    VLOG_WARN(kLogTarget, "⚠️ Runtime genesis hash {} differs from canonical constant {}", hash, constant);
  }
  const std::string current = consensus_directory + "/" + std::string(kGenesisHashFileName);
  if (auto stored = read_genesis_hash_file(current, hash, current)) return {*stored, std::nullopt, false};
  if (auto legacy = read_genesis_hash_file(legacy_path, hash, kLegacyGenesisHashLabel)) {
    return {*legacy, current, false};
  }
  return {hash, current, true};
}

void write_planned_genesis_hash(const RuntimeGenesisHash& planned) {
  if (!planned.file_to_write) return;
  persist_genesis_hash(*planned.file_to_write, planned.hash);
  if (planned.computed) {
    VLOG_INFO(kLogTarget, "🌱 Using deterministic runtime genesis hash ({}) and caching at {}",
              planned.hash.substr(0, 8), *planned.file_to_write);
  }
}

std::string resolve_runtime_genesis_hash(const std::string& consensus_directory, const std::string& legacy_path) {
  RuntimeGenesisHash planned = plan_runtime_genesis_hash(consensus_directory, legacy_path);
  write_planned_genesis_hash(planned);
  return std::move(planned.hash);
}

RuntimeGenesisHash check_canonical_genesis_hash() {
  const node::NodeConfig* cached = node::CONFIG_CACHE.get();
  const std::string dir = cached ? sync::consensus_dir(*cached) : sync::consensus_dir(node::NodeConfig{});
  return plan_runtime_genesis_hash(dir, std::string(kLegacyGenesisHashPath));
}

const std::string& runtime_genesis_hash() {
  std::call_once(g_runtime_once, [] {
    RuntimeGenesisHash planned = check_canonical_genesis_hash();
    g_runtime_hash = planned.hash;
    g_pending_hash_file = std::move(planned);
    g_runtime_ready.store(true, std::memory_order_release);
  });
  return g_runtime_hash;
}

void persist_runtime_genesis_hash() {
  runtime_genesis_hash();
  std::lock_guard lock(g_pending_mutex);
  if (!g_pending_hash_file) return;
  write_planned_genesis_hash(*g_pending_hash_file);
  g_pending_hash_file.reset();
}

std::optional<std::string> runtime_genesis_hash_if_set() {
  if (!g_runtime_ready.load(std::memory_order_acquire)) return std::nullopt;
  return g_runtime_hash;
}

}  // namespace velta::genesis
