#pragma once
// The innovation suite: four optional node features under one switch (the Spillway router,
// the affinity router, the temporal anchor service and the Lumet pipeline). Each component is
// taken from its process-wide cell when an earlier stage made it, else made here; one that
// cannot be made stays inactive. Nothing here fails the node.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "blockchain/execution/lumet_pool.hpp"
#include "runtime/sync.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::node {

struct SpillwaySettings {
  std::chrono::milliseconds probe_interval{500};
  std::chrono::seconds peer_expiry{60};
  std::chrono::seconds repair_timeout{5};
  std::uint64_t fanout = 4;
  std::uint64_t streams = 4;
  std::uint64_t chunk_bytes = 65536;
  std::uint64_t max_hops = 3;
  float latency_weight = 0.3F;
  bool adaptive_fanout = true;
  bool repair_enabled = true;
};

struct AffinitySettings {
  std::uint64_t lanes = 4;
  double hot_account_score = 100.0;
  std::uint64_t queue_depth = 10000;
  double load_threshold = 0.8;
  std::uint64_t rebalance_factor = 2;
  std::uint64_t decay_secs = 300;
  std::uint32_t shard_id = 0;
};

// The Lumet pipeline's settings, field by field the pool's LumetConfig:
//   wavefront_size -> wavefront_size, max_wavefronts -> min_wavefront_size, threads -> threads,
//   max_speculative -> max_speculative, conflict_threshold -> shrink_threshold,
//   rollback_threshold -> grow_threshold, batch_size -> lock_shards, optimistic -> optimistic,
//   adaptive -> adaptive, shadow_check / prefetch / metrics -> the three kept switches.
struct LumetSettings {
  std::uint64_t wavefront_size = 8192;
  std::uint64_t max_wavefronts = 64;
  std::uint64_t threads = 4;
  std::uint64_t max_speculative = 50000;
  double conflict_threshold = 0.15;
  double rollback_threshold = 0.02;
  std::uint64_t batch_size = 64;
  bool shadow_check = false;
  bool optimistic = true;
  bool adaptive = true;
  bool prefetch = true;
  bool metrics = true;
};

struct TemporalAnchorSettings {
  std::uint64_t slot_ms = 2000;
  std::uint64_t vdf_iters = 100000;
  std::uint64_t min_witnesses = 2;
  std::uint64_t max_drift_ms = 500;
  std::uint64_t history = 100;
};

blockchain::LumetConfig to_lumet_config(const LumetSettings& settings);

// Lumet threads: the CPUs available to the process, or 4 below 5 CPUs.
std::uint64_t lumet_threads_for(std::size_t cpus);

struct InnovationConfig {
  SpillwaySettings spillway;
  AffinitySettings affinity;
  LumetSettings lumet;
  TemporalAnchorSettings temporal;
  bool enabled = true;

  // The defaults, with the Lumet threads for `cpus`.
  static InnovationConfig defaults(std::size_t cpus);
};

// STAND-IN: the router's mesh is not built; its maker fails.
struct SpillwayRouter {
  SpillwaySettings settings;
};

using AffinityTable = runtime::RwLock<std::unordered_map<std::string, std::uint64_t>>;

class AffinityRouter {
 public:
  AffinityRouter(std::string node_id, AffinitySettings settings);

  const std::string node_id;
  const AffinitySettings settings;
  const std::shared_ptr<AffinityTable> account_heat = std::make_shared<AffinityTable>();
  const std::shared_ptr<AffinityTable> lane_load = std::make_shared<AffinityTable>();
  const std::shared_ptr<AffinityTable> routes = std::make_shared<AffinityTable>();
  const std::shared_ptr<AffinityTable> stats = std::make_shared<AffinityTable>();
  const std::chrono::steady_clock::time_point stats_since;
};

struct AnchorState {
  std::uint64_t sequence = 0;
  std::optional<Hash32> last_output;
};

class TemporalAnchorService {
 public:
  TemporalAnchorService(const Hash32& public_key, TemporalAnchorSettings settings);

  const TemporalAnchorSettings settings;
  const std::shared_ptr<runtime::RwLock<Hash32>> key;
  const std::shared_ptr<runtime::RwLock<std::uint64_t>> counter = std::make_shared<runtime::RwLock<std::uint64_t>>(0);
  const std::shared_ptr<runtime::RwLock<AnchorState>> state = std::make_shared<runtime::RwLock<AnchorState>>();
  const std::shared_ptr<runtime::RwLock<std::unordered_map<std::uint64_t, Hash32>>> anchors_by_slot =
      std::make_shared<runtime::RwLock<std::unordered_map<std::uint64_t, Hash32>>>();
  const std::shared_ptr<runtime::RwLock<std::unordered_map<std::string, std::uint64_t>>> witnesses =
      std::make_shared<runtime::RwLock<std::unordered_map<std::string, std::uint64_t>>>();
  const std::shared_ptr<runtime::RwLock<std::vector<Hash32>>> history =
      std::make_shared<runtime::RwLock<std::vector<Hash32>>>();
};

using blockchain::LumetPipeline;

struct InnovationSuite {
  InnovationConfig config;
  std::shared_ptr<SpillwayRouter> spillway;
  std::shared_ptr<AffinityRouter> affinity;
  std::shared_ptr<TemporalAnchorService> temporal_anchor;
  std::shared_ptr<LumetPipeline> lumet;
  bool initialized = false;
};

// The process-wide cells (each set once; the first value wins).
struct InnovationCells {
  util::SetOnce<std::shared_ptr<SpillwayRouter>> spillway{"SPILLWAY_ROUTER"};
  util::SetOnce<std::shared_ptr<AffinityRouter>> affinity{"AFFINITY_ROUTER"};
  util::SetOnce<std::shared_ptr<TemporalAnchorService>> temporal_anchor{"TEMPORAL_ANCHOR"};
  util::SetOnce<std::shared_ptr<LumetPipeline>> lumet{"LUMET_PIPELINE"};
  util::SetOnce<std::shared_ptr<InnovationSuite>> suite{"INNOVATIONS"};
};
InnovationCells& innovation_cells();

// The makers: each stores its new component in its cell and returns it; an error when the
// cell was set meanwhile ("... already initialized"), or when the component cannot start.
// The Lumet maker also registers the pipeline as block execution's Tarsel scheduler.
Result<std::shared_ptr<SpillwayRouter>> spillway_router(InnovationCells& cells, const SpillwaySettings& settings);
Result<std::shared_ptr<AffinityRouter>> make_affinity_router(InnovationCells& cells, std::string node_id,
                                                             const AffinitySettings& settings);
Result<std::shared_ptr<TemporalAnchorService>> make_temporal_anchor(InnovationCells& cells, const Hash32& public_key,
                                                                    const TemporalAnchorSettings& settings);
Result<std::shared_ptr<LumetPipeline>> make_lumet_pipeline(InnovationCells& cells, const LumetSettings& settings);

// The eight banner lines, and their logging.
std::vector<std::string> innovations_status_lines(const InnovationSuite& suite);
void print_innovations_status(const InnovationSuite& suite);

// Starts the suite with `config` and publishes it in cells.suite.
void start_innovation_suite(InnovationCells& cells, const InnovationConfig& config, const std::string& node_id,
                            const Hash32& validator_public_key);

}  // namespace velta::node
