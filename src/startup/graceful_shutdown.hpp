#pragma once
// The five-step shutdown that runs after Ctrl+C or SIGTERM: stop block production and voting,
// announce, mark the own record offline, a grace period for blocks in flight, persist (tower snapshot, write-ahead log
// flushed twice around a pause, DeFi and token state), done. No step stops the sequence and
// nothing is stopped or joined: background work ends with the process.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "util/shutdown_gate.hpp"
#include "validator/directory.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::startup {

inline constexpr auto kShutdownGrace = std::chrono::seconds(2);
inline constexpr auto kShutdownWalPause = std::chrono::milliseconds(500);
// How long the first step waits for a block proposal or a vote already under way.
inline constexpr auto kShutdownProductionDrain = std::chrono::seconds(10);

struct ShutdownServices {
  // Closed before the first step is announced: block production and the node's own votes stop
  // (those under way are waited for). Null: none.
  util::ShutdownGate* production_gate = nullptr;
  // The number of peers in the registry; empty: no peer registry.
  std::function<std::size_t()> peer_count;
  // The registered validator-set manager (null: none) and the node's validator key.
  std::shared_ptr<validator::ValidatorSetManager> manager;
  validator::ValidatorKey own_key{};
  // Writes the tower snapshot and answers its path; empty: no engine.
  std::function<runtime::Task<Result<std::string>>()> persist_tower;
  // One flush of the main database's write-ahead log (its outcome is not looked at).
  std::function<void()> flush_wal;
  // Stops the webhook deliveries under way (their states are written as they end); empty: none.
  std::function<runtime::Task<void>()> stop_webhooks;
  // Empty: no DeFi service / no token state.
  std::function<runtime::Task<void>()> persist_defi;
  std::function<runtime::Task<Status>()> persist_tokens;
};

// Writes the engine's tower as "tower.bin" at `path`: under the engine read lock, the record
// is built under the tower read lock, encoded, the parent directory created, and the file
// replaced through a synced temporary (a crash never leaves a torn tower). Answers `path`, or
// "serialize tower state: {}", "create tower directory {}: {}", "write tower snapshot {}: {}".
runtime::Task<Result<std::string>> write_tower_snapshot(vornic::EngineHandle engine, std::string path);

// The five steps; ends with "✅ [SHUTDOWN 5/5] Shutdown complete. All state persisted.".
runtime::Task<void> graceful_shutdown(const ShutdownServices& services);

}  // namespace velta::startup
