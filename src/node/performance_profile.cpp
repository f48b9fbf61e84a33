#include "node/performance_profile.hpp"

#include "util/cpu_count.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "node/log_target.hpp"

namespace velta::node {
std::vector<EnvEntry> performance_profile_entries(const std::function<unsigned()>& cpus) {
  std::vector<EnvEntry> out;
  out.reserve(14);
  out.emplace_back(runtime::kMinThreadStackVar, "8388608");
  out.emplace_back(runtime::kDefaultWorkerThreadsVar, std::to_string(2ULL * cpus()));
  out.emplace_back("ROCKSDB_MAX_BACKGROUND_JOBS", std::to_string(4ULL * cpus()));
  out.emplace_back("ROCKSDB_MAX_SUB_COMPACTIONS", std::to_string(cpus()));
  out.emplace_back("ROCKSDB_WRITE_BUFFER_SIZE", "268435456");
  out.emplace_back("ROCKSDB_MAX_WRITE_BUFFER_NUMBER", "8");
  out.emplace_back("ROCKSDB_TARGET_FILE_SIZE_BASE", "134217728");
  out.emplace_back("SOCKET_BUFFER_SIZE", "8388608");
  out.emplace_back("UDP_RECEIVE_BUFFER", "16777216");
  out.emplace_back("TCP_NODELAY", "1");
  out.emplace_back("MALLOC_ARENA_MAX", "8");
  out.emplace_back("MALLOC_MMAP_THRESHOLD", "65536");
  out.emplace_back(kLogAsyncVar, "1");
  out.emplace_back(kLogBufferSizeVar, "1048576");
  return out;
}

unsigned available_cpus() { return static_cast<unsigned>(util::available_cpus()); }

bool PerformanceProfile::apply() {
  if (applied_) return false;
  VLOG_DEBUG(kLogTarget, "🏎️ FORMULA 1 MODE: Initializing ultra-high performance optimizations...");
  auto entries = performance_profile_entries(cpus_);
  for (const auto& [name, value] : entries) {
    if (!util::env_set(name.c_str(), value)) {
      // Only an allocation failure can get here: nothing sensible is left to do.
      std::fprintf(stderr, "failed to set %s in the environment\n", name.c_str());
      std::abort();
    }
  }
  VLOG_DEBUG(kLogTarget, "🏎️ FORMULA 1 OPTIMIZATIONS:");
  VLOG_DEBUG(kLogTarget, "   ⚡ Worker Threads: {}", entries[1].second);
  VLOG_DEBUG(kLogTarget, "   ⚡ RocksDB Background Jobs: {}", entries[2].second);
  VLOG_DEBUG(kLogTarget, "   ⚡ Write Buffer Size: 256MB");
  VLOG_DEBUG(kLogTarget, "   ⚡ Socket Buffers: 8MB");
  VLOG_DEBUG(kLogTarget, "   ⚡ UDP Buffer: 16MB");
  VLOG_DEBUG(kLogTarget, "   ⚡ Stack Size: 8MB");
  VLOG_DEBUG(kLogTarget, "🏁 PERFORMANCE MODE: ACTIVATED");
  applied_ = true;
  return true;
}

void apply_performance_profile() {
  static PerformanceProfile profile;
  profile.apply();
}

}  // namespace velta::node
