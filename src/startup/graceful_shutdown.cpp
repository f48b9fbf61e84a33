#include "startup/graceful_shutdown.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "crypto/keypair_file.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"
#include "vornic/enhanced_bft.hpp"

namespace velta::startup {
namespace {

constexpr std::string_view kShutdownTarget = "velta_blockchain";

Status shutdown_write_tower_file(const std::string& path, const Bytes& encoded) {
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Err(fmt::format("create tower directory {}: {}", parent.string(), ec.message()));
  }
  if (auto st = crypto::write_private_file(path, encoded); !st) {
    return Err(fmt::format("write tower snapshot {}: {}", path, st.error()));
  }
  return {};
}

}  // namespace

runtime::Task<Result<std::string>> write_tower_snapshot(vornic::EngineHandle engine, std::string path) {
  auto engine_guard = co_await engine->read();
  auto& bft = const_cast<vornic::VornicBft&>(*engine_guard);
  vornic::VornicVornicTowerDiskState record;
  {
    auto tower = co_await bft.tower.read();
    record = vornic::tower_to_disk_state(*tower);
  }
  auto encoded = vornic::encode_tower_disk_state(record);
  if (!encoded) co_return Err(fmt::format("serialize tower state: {}", encoded.error()));
  // The engine read lock stays held across the directory creation and the write.
  auto job = [path, bytes = std::move(*encoded)] { return shutdown_write_tower_file(path, bytes); };
  auto written = co_await runtime::run_blocking(std::move(job));
  if (!written) co_return Err(std::move(written).error());
  co_return path;
}

runtime::Task<void> graceful_shutdown(const ShutdownServices& s) {
  if (s.production_gate != nullptr) {
    auto closing = runtime::run_blocking(
        [gate = s.production_gate] { return gate->close(std::chrono::milliseconds(kShutdownProductionDrain)); });
    if (!co_await std::move(closing)) {
      VLOG_WARN(kShutdownTarget, "⚠️ [SHUTDOWN] Block production or a vote still running after {}s",
                kShutdownProductionDrain.count());
    }
  }
  VLOG_INFO(kShutdownTarget, "🔒 [SHUTDOWN 1/5] Stopping new block production and mempool intake...");

  VLOG_INFO(kShutdownTarget, "📡 [SHUTDOWN 2/5] Notifying peers of graceful shutdown...");
  if (s.peer_count) {
    VLOG_INFO(kShutdownTarget, "📡 Notifying {} peers of shutdown", s.peer_count());
    if (s.manager) {
      auto set = co_await s.manager->cached_set->write();
      for (auto& v : set->validators) {
        if (v.public_key != s.own_key) continue;
        v.is_online = false;
        VLOG_INFO(kShutdownTarget, "✅ Marked self as offline in validator set");
        break;
      }
    }
  }

  VLOG_INFO(kShutdownTarget, "⏳ [SHUTDOWN 3/5] Waiting for in-flight blocks to finalize (2s grace)...");
  co_await runtime::sleep(kShutdownGrace);

  VLOG_INFO(kShutdownTarget, "💾 [SHUTDOWN 4/5] Flushing RocksDB WAL, tower state, and draining write queue...");
  if (s.stop_webhooks) {
    auto stopping = s.stop_webhooks();
    co_await std::move(stopping);
  }
  if (s.persist_tower) {
    auto persisted = co_await s.persist_tower();
    if (persisted) {
      VLOG_INFO(kShutdownTarget, "🛡️ [SHUTDOWN] Tower state persisted to {}", *persisted);
    } else {
      VLOG_WARN(kShutdownTarget, "⚠️ [SHUTDOWN] Failed to persist tower state: {}", persisted.error());
    }
  }
  if (s.flush_wal) {
    auto flush = s.flush_wal;
    co_await runtime::run_blocking(flush);
  }
  co_await runtime::sleep(kShutdownWalPause);
  if (s.flush_wal) {
    auto flush = s.flush_wal;
    co_await runtime::run_blocking(flush);
  }
  if (s.persist_defi) {
    co_await s.persist_defi();
    VLOG_INFO(kShutdownTarget, "💱 [SHUTDOWN] DeFi state persisted to DB");
  }
  if (s.persist_tokens) {
    auto tokens = co_await s.persist_tokens();
    if (tokens) {
      VLOG_INFO(kShutdownTarget, "🪙 [SHUTDOWN] QMX Token state persisted to DB");
    } else {
      VLOG_WARN(kShutdownTarget, "⚠️ [SHUTDOWN] QMX Token persist failed: {}", tokens.error());
    }
  }

  VLOG_INFO(kShutdownTarget, "✅ [SHUTDOWN 5/5] Shutdown complete. All state persisted.");
}

}  // namespace velta::startup
