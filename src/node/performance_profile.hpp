#pragma once
// Performance profile: a fixed set of tuning values written into the process environment
// (thread stacks, runtime workers, RocksDB, sockets, allocator, logging). Values the
// operator set before are replaced.
//
// Writing the environment races with any other thread reading it (setenv against getenv
// can crash the C library). Start-up must call apply_performance_profile() on its start-up
// task before any other thread or runtime worker that may read the environment is started.
//
// Inside the node only the first two take effect: threads started later without an
// explicit stack size (runtime::spawn_thread), and runtimes built later without an explicit
// worker count (runtime::Runtime::create), read them. The others are inherited by child
// processes.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velta::node {

// Rows 1 and 2 are the runtime's own variables (runtime::kMinThreadStackVar,
// runtime::kDefaultWorkerThreadsVar); the two logging names are for child processes.
inline constexpr const char* kLogAsyncVar = "VELTA_LOG_ASYNC";
inline constexpr const char* kLogBufferSizeVar = "VELTA_LOG_BUFFER_SIZE";

using EnvEntry = std::pair<std::string, std::string>;

// The fourteen variables in writing order. `cpus` is called anew for each value that
// depends on the CPU count.
std::vector<EnvEntry> performance_profile_entries(const std::function<unsigned()>& cpus);

// Logical CPUs available to this process (affinity mask, else online processors; >= 1).
unsigned available_cpus();

// Applies the profile once per instance; a second call does nothing and logs nothing.
// Returns whether this call wrote the environment. Not thread-safe by design (see above).
class PerformanceProfile {
 public:
  explicit PerformanceProfile(std::function<unsigned()> cpus = available_cpus) : cpus_(std::move(cpus)) {}
  bool apply();
  bool applied() const { return applied_; }

 private:
  std::function<unsigned()> cpus_;
  bool applied_ = false;
};

// The process-wide profile. Call before any other thread starts.
void apply_performance_profile();

}  // namespace velta::node
