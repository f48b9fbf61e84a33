#include "node/assembly/innovations.hpp"

#include <fmt/format.h>

#include "node/log_target.hpp"
#include "util/log.hpp"

namespace velta::node {
namespace {

// Takes the component from its cell, or makes it; logs the outcome with the component's texts.
template <class T, class Make, class Ready>
std::shared_ptr<T> innovations_take_or_make(util::SetOnce<std::shared_ptr<T>>& cell, const char* heading,
                                            const char* existing, const char* failed, Make make, Ready ready_line) {
  VLOG_INFO(kLogTarget, "{}", heading);
  if (const auto* present = cell.get()) {
    VLOG_INFO(kLogTarget, "{}", existing);
    return *present;
  }
  auto made = make();
  if (!made) {
    VLOG_WARN(kLogTarget, "{}{}", failed, made.error());
    return nullptr;
  }
  ready_line();
  return std::move(*made);
}

template <class T>
Result<std::shared_ptr<T>> innovations_install(util::SetOnce<std::shared_ptr<T>>& cell, std::shared_ptr<T> made,
                                               const char* taken) {
  if (cell.is_set() || !cell.set(made)) return Err(std::string(taken));
  return made;
}

const char* innovations_mark(bool active) { return active ? "✅ ACTIVE" : "❌ INACTIVE"; }

std::string innovations_border(const char* left, const char* right) {
  std::string line = left;
  for (int i = 0; i < 62; ++i) line += "═";
  return line + right;
}

}  // namespace

std::uint64_t lumet_threads_for(std::size_t cpus) { return cpus < 5 ? 4 : static_cast<std::uint64_t>(cpus); }

InnovationConfig InnovationConfig::defaults(std::size_t cpus) {
  InnovationConfig config;
  config.lumet.threads = lumet_threads_for(cpus);
  return config;
}

AffinityRouter::AffinityRouter(std::string id, AffinitySettings s)
    : node_id(std::move(id)), settings(s), stats_since(std::chrono::steady_clock::now()) {}

TemporalAnchorService::TemporalAnchorService(const Hash32& public_key, TemporalAnchorSettings s)
    : settings(s), key(std::make_shared<runtime::RwLock<Hash32>>(public_key)) {}

InnovationCells& innovation_cells() {
  static InnovationCells cells;
  return cells;
}

Result<std::shared_ptr<SpillwayRouter>> spillway_router(InnovationCells&, const SpillwaySettings&) {
  // STAND-IN: the Spillway mesh is not built yet.
  return Err(std::string("Spillway router is not available"));
}

Result<std::shared_ptr<AffinityRouter>> make_affinity_router(InnovationCells& cells, std::string node_id,
                                                             const AffinitySettings& settings) {
  return innovations_install(cells.affinity, std::make_shared<AffinityRouter>(std::move(node_id), settings),
                             "Affinity router already initialized");
}

Result<std::shared_ptr<TemporalAnchorService>> make_temporal_anchor(InnovationCells& cells, const Hash32& public_key,
                                                                    const TemporalAnchorSettings& settings) {
  return innovations_install(cells.temporal_anchor, std::make_shared<TemporalAnchorService>(public_key, settings),
                             "Temporal anchor already initialized");
}

blockchain::LumetConfig to_lumet_config(const LumetSettings& s) {
  blockchain::LumetConfig c;
  c.wavefront_size = s.wavefront_size;
  c.min_wavefront_size = s.max_wavefronts;
  c.threads = s.threads;
  c.max_speculative = s.max_speculative;
  c.shrink_threshold = s.conflict_threshold;
  c.grow_threshold = s.rollback_threshold;
  c.lock_shards = s.batch_size;
  c.optimistic = s.optimistic;
  c.adaptive = s.adaptive;
  c.shadow_check = s.shadow_check;
  c.prefetch = s.prefetch;
  c.metrics = s.metrics;
  return c;
}

Result<std::shared_ptr<LumetPipeline>> make_lumet_pipeline(InnovationCells& cells, const LumetSettings& settings) {
  auto pipeline = blockchain::start_lumet_pool(to_lumet_config(settings));
  if (!pipeline) return Err(std::move(pipeline).error());
  auto installed = innovations_install(cells.lumet, std::move(*pipeline), "Lumet pipeline already initialized");
  if (!installed) return installed;
  if (auto r = blockchain::register_lumet_pipeline(*installed); !r) return Err(std::move(r).error());
  VLOG_INFO(kLogTarget, "  [LUMET] Non-consensus planner initialized; block execution remains sequential");
  return installed;
}

std::vector<std::string> innovations_status_lines(const InnovationSuite& suite) {
  return {
      innovations_border("╔", "╗"),
      "║          🚀 Velta v2 INNOVATIONS STATUS 🚀                     ║",
      innovations_border("╠", "╣"),
      fmt::format("║ Spillway Protocol (Block Propagation):  {}                   ║", innovations_mark(suite.spillway != nullptr)),
      fmt::format("║ Affinity Router (TX Routing):          {}                   ║", innovations_mark(suite.affinity != nullptr)),
      fmt::format("║ Temporal Anchor (VDF Time):            {}                   ║",
                  innovations_mark(suite.temporal_anchor != nullptr)),
      fmt::format("║ Lumet Pipeline (Parallel Execution):   {}                   ║", innovations_mark(suite.lumet != nullptr)),
      innovations_border("╚", "╝"),
  };
}

void print_innovations_status(const InnovationSuite& suite) {
  for (const auto& line : innovations_status_lines(suite)) VLOG_INFO(kLogTarget, "{}", line);
}

void start_innovation_suite(InnovationCells& cells, const InnovationConfig& config, const std::string& node_id,
                            const Hash32& validator_public_key) {
  auto suite = std::make_shared<InnovationSuite>();
  suite->config = config;
  if (!config.enabled) {
    VLOG_INFO(kLogTarget, "🔧 Velta v2 Innovations disabled by config");
  } else {
    VLOG_INFO(kLogTarget, "🚀 Initializing Velta v2 Innovations Suite...");
    suite->spillway = innovations_take_or_make(
        cells.spillway, "  📡 Initializing Spillway Protocol (latency-aware mesh)...",
        "  ✅ Spillway Protocol ready (using existing instance)", "  ⚠️ Spillway Protocol init failed: ",
        [&] { return spillway_router(cells, config.spillway); },
        [&] {
          VLOG_INFO(kLogTarget, "  ✅ Spillway Protocol ready (fanout={}, streams={})", config.spillway.fanout,
                    config.spillway.streams);
        });
    suite->affinity = innovations_take_or_make(
        cells.affinity, "  🎯 Initializing Affinity Router (smart tx routing)...",
        "  ✅ Affinity Router ready (using existing instance)", "  ⚠️ Affinity Router init failed: ",
        [&] { return make_affinity_router(cells, node_id, config.affinity); },
        [&] {
          VLOG_INFO(kLogTarget, "  ✅ Affinity Router ready (queue_depth={}, load_threshold={})",
                    config.affinity.queue_depth, config.affinity.load_threshold);
        });
    suite->temporal_anchor = innovations_take_or_make(
        cells.temporal_anchor, "  ⏰ Initializing Temporal Anchor (distributed VDF time)...",
        "  ✅ Temporal Anchor ready (using existing instance)", "  ⚠️ Temporal Anchor init failed: ",
        [&] { return make_temporal_anchor(cells, validator_public_key, config.temporal); },
        [&] {
          VLOG_INFO(kLogTarget, "  ✅ Temporal Anchor ready (vdf_iters={}, slot_ms={})", config.temporal.vdf_iters,
                    config.temporal.slot_ms);
        });
    suite->lumet = innovations_take_or_make(
        cells.lumet, "  ⚡ Initializing Lumet Pipeline (wavefront parallel execution)...",
        "  ✅ Lumet Pipeline ready (using existing instance)", "  ⚠️ Lumet Pipeline init failed: ",
        [&] { return make_lumet_pipeline(cells, config.lumet); },
        [&] {
          VLOG_INFO(kLogTarget, "  ✅ Lumet Pipeline ready (threads={}, wavefront_size={}, optimistic={})",
                    config.lumet.threads, config.lumet.wavefront_size, config.lumet.optimistic);
        });
    suite->initialized = true;
    VLOG_INFO(kLogTarget, "🎉 Velta v2 Innovations Suite initialized!");
    print_innovations_status(*suite);
  }

  const bool all_active = suite->spillway && suite->affinity && suite->temporal_anchor && suite->lumet;
  if (cells.suite.is_set() || !cells.suite.set(suite)) {
    VLOG_WARN(kLogTarget, "⚠️ Velta v2 Innovations initialization failed: {} - continuing without innovations",
              "Innovations already initialized");
    return;
  }
  VLOG_INFO(kLogTarget, "🌟 Velta v2 Innovations System initialized successfully!");
  VLOG_INFO(kLogTarget, "   ├─ Spillway Router: Latency-aware mesh block propagation");
  VLOG_INFO(kLogTarget, "   ├─ Affinity Router: Hot-account transaction steering");
  VLOG_INFO(kLogTarget, "   ├─ Temporal Anchor: VDF-anchored slot timing");
  VLOG_INFO(kLogTarget, "   └─ Lumet Pipeline: Speculative execution with rollback");
  if (all_active) {
    VLOG_INFO(kLogTarget, "🚀 All 4 innovations are ACTIVE and ready");
  } else {
    VLOG_WARN(kLogTarget, "⚠️ Some innovations may be inactive - check individual modules");
  }
}

}  // namespace velta::node
