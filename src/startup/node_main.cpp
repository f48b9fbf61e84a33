#include "startup/node_main.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account_caches.hpp"
#include "api/api_snapshot.hpp"
#include "account/slot_account_files.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/state/block_undo.hpp"
#include "blockchain/state/chain_construction.hpp"
#include "blockchain/state/ledger_replay.hpp"
#include "blockchain/state/state_flags.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "contract/storage/contract_store.hpp"
#include "contract/storage/token_state.hpp"
#include "crypto/keypair_file.hpp"
#include "genesis/genesis.hpp"
#include "genesis/genesis_accounts_check.hpp"
#include "genesis/genesis_block.hpp"
#include "genesis/genesis_hash.hpp"
#include "genesis/genesis_init.hpp"
#include "genesis/startup_report.hpp"
#include "vornic/validator_directory.hpp"
#include "netparams/network.hpp"
#include "network/singletons.hpp"
#include "node/config_loader.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"
#include "node/performance_profile.hpp"
#include "node/production_profile.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "security/api_security.hpp"
#include "staking/stake_records.hpp"
#include "startup/stake_threshold.hpp"
#include "storage/ledger.hpp"
#include "storage/open_database.hpp"
#include "storage/pending_commits.hpp"
#include "util/base58.hpp"
#include "util/cpu_count.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/leader_schedule.hpp"
#include "util/throttle.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "velta_blockchain";
constexpr double kFinalityThreshold = 0.67;
constexpr std::uint64_t kSlotDurationMs = 400;
constexpr std::string_view kGenesisNodeId = "genesis";
constexpr std::size_t kServiceTaskLimit = 64;

[[noreturn]] void exit_after_command_line(const node::CliExit& exit) {
  std::fputs(exit.text.c_str(), exit.to_stderr ? stderr : stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit.exit_code);
}

double slash_percent() {
  auto text = util::env_text("SLASH_PERCENT");
  if (!text) return 25.0;
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  return (end != text->c_str() && *end == '\0') ? value : 25.0;
}

// Configuration path, working directory and key directory.
Result<std::optional<std::string>> settle_workspace(const std::optional<std::string>& config) {
  std::optional<std::string> config_path;
  if (config) {
    ::setenv("CONFIG_PATH", config->c_str(), 1);
    VLOG_INFO(kTarget, "Set CONFIG_PATH environment variable: {}", *config);
    std::error_code ec;
    const fs::path absolute = fs::canonical(*config, ec);
    if (ec) {
      VLOG_WARN(kTarget, "Failed to canonicalize config path '{}': {}", *config, ec.message());
      config_path = *config;
    } else {
      config_path = absolute.string();
      ::setenv("CONFIG_PATH", config_path->c_str(), 1);
      VLOG_INFO(kTarget, "Normalized CONFIG_PATH to absolute: {}", *config_path);
      fs::path root = absolute.parent_path();
      if (root.has_parent_path() && root.parent_path() != root) root = root.parent_path();
      fs::current_path(root, ec);
      if (ec) {
        VLOG_WARN(kTarget, "Failed to set working directory to {}: {}", root.string(), ec.message());
      } else {
        VLOG_INFO(kTarget, "Working directory set to: {}", root.string());
      }
    }
  } else {
    VLOG_WARN(kTarget, "No --config provided; using current process directory as workspace root");
  }
  std::error_code ec;
  const fs::path workspace = fs::current_path(ec);
  if (ec) return Err(fmt::format("current directory unreadable: {}", ec.message()));
  const std::string key_dir = (workspace / "data" / "keys").string();
  ::setenv(node::kKeyDirVar, key_dir.c_str(), 1);
  VLOG_INFO(kTarget, "[KEY DIR] Using validator key directory under workspace: {}", key_dir);
  return config_path;
}

// The role every reader of NODE_TYPE sees (util::node_type): an operator's NODE_TYPE stays;
// otherwise the configured node_role, else "validator" for a validator, else "fullnode".
// Fixed in a process-wide cell: threads exist by now, so the environment is not written.
void settle_node_role(const node::NodeConfig& config) {
  if (std::getenv("NODE_TYPE") != nullptr) {
    VLOG_INFO(kTarget, "NODE_TYPE explicitly set by environment; preserving operator override");
    return;
  }
  util::set_configured_node_type(config.node_role ? *config.node_role
                                 : config.is_validator ? "validator"
                                                       : "fullnode");
}

// Rebuilds the in-memory chain from the stored blocks and checks the durable account state; a
// failure leaves start-up going with account state untrusted and a resync requested.
runtime::Task<void> replay_stored_ledger(std::shared_ptr<const storage::Database> database) {
  auto chain = blockchain::global_blockchain_state();
  auto execute = blockchain::startup_replay_block_executor(database, chain);
  if (auto replayed = co_await blockchain::replay_ledger(std::move(database), chain, std::move(execute)); !replayed) {
    VLOG_WARN(kTarget, "[STARTUP] replay_ledger failed: {}", replayed.error());
    blockchain::mark_account_state_untrusted("startup ledger replay failed");
    blockchain::divergence_escape_hatch("startup ledger replay failed");
    co_return;
  }
  std::size_t length = (co_await chain->read())->chain.size();
  VLOG_WARN(kTarget, "[STARTUP] Ledger replayed: {} blocks restored to chain", length);
}

// The ledger database: block zero verified, or a fresh ledger seeded with it; its maintenance
// task joins the node's services.
Status initialize_ledger(runtime::TaskGroup& services, const storage::StorageLayout& layout) {
  storage::UltraLedgerSetup setup{
      storage::CanonicalGenesis{genesis::compute_genesis_hash(), genesis::compute_block_hash},
      [&services](const std::shared_ptr<storage::DaridArozer>& ledger) {
        if (!services.try_spawn(storage::background_optimization_loop(ledger))) {
          VLOG_ERROR(kTarget, "Ledger optimization task could not be started");
        }
      },
      layout.snapshot_dir};
  return storage::initialize_ultra_ledger(setup);
}

// STAND-IN for proposed-block intake, which does not exist yet: every replayed orphan is
// refused, so the collector puts it back into the pool.
runtime::Task<Status> handle_proposed_block_stand_in(blockchain::Block, std::string) {
  co_return Err(std::string("proposed-block intake is not available"));
}

// The orphan collector: one service task fed by the stored-block notifications. Without the
// finalized-slot tracker the ancient cutoff stays off (no slot is finalized).
void start_orphan_collector(runtime::TaskGroup& services) {
  auto stored = blockchain::install_stored_block_notifier();
  blockchain::OrphanCollectorHooks hooks;
  hooks.node_state_ready = [] { return network::try_get_node_state() != nullptr; };
  hooks.replay = handle_proposed_block_stand_in;
  hooks.ancient_cutoff = [] { return blockchain::ancient_ingest_cutoff(blockchain::HIGHEST_BLOCK_SLOT.load(), 0); };
  hooks.request_parent = [](std::string parent) { return blockchain::request_missing_parent(std::move(parent)); };
  if (!services.try_spawn(blockchain::orphan_pool_gc(blockchain::global_orphan_pool(), std::move(stored),
                                                     std::move(hooks)))) {
    VLOG_ERROR(kTarget, "Orphan collector task could not be started");
  }
}

runtime::Task<void> wait_for_stop_signal(boost::asio::signal_set& signals) {
  const int signal = co_await signals.async_wait(boost::asio::use_awaitable);
  VLOG_INFO(kTarget, "Received {}; shutting down", signal == SIGINT ? "Ctrl+C" : "SIGTERM");
}

// Drains the write queue (a flush is a barrier behind every queued command), then writes the
// memtables and the write-ahead log out, so nothing waits for log replay at the next start.
void drain_and_flush(const storage::OpenedDatabase& opened) {
  auto [ack, reply] = storage::make_write_ack();
  if (!opened.writer.send(storage::Flush{std::move(ack)})) {
    VLOG_WARN(kTarget, "[SHUTDOWN] Write queue already closed");
  } else if (auto outcome = reply.wait_for(std::chrono::seconds(30)); !outcome || !outcome->ok()) {
    VLOG_ERROR(kTarget, "[SHUTDOWN] Write queue did not drain: {}", outcome ? outcome->error : "timed out");
  }
  if (auto st = opened.db->db().flush_all(); !st) VLOG_ERROR(kTarget, "[SHUTDOWN] Memtable flush failed: {}", st.error());
  if (auto st = opened.db->db().flush_wal(util::wal_sync_enabled()); !st) {
    VLOG_ERROR(kTarget, "[SHUTDOWN] Write-ahead log flush failed: {}", st.error());
  }
}

}  // namespace

Result<PreparedProcess> prepare_process(int argc, const char* const* argv) {
  crypto::capture_key_passphrase();
  security::capture_api_keys_env();
  util::log::init_logging_once();
  VLOG_INFO(kTarget, "[STARTUP] Node starting - PID: {}", ::getpid());

  // The command line is not parsed yet: the gate sees the environment alone here.
  if (auto gate = node::enforce_production_profile(); !gate) {
    std::fprintf(stderr, "%s\n", gate.error().c_str());
    return Err(std::move(gate).error());
  }
  node::report_unsafe_overrides();
  node::apply_performance_profile();
  VLOG_INFO(kTarget, "Performance optimizations enabled.");
  install_min_stake_threshold_provider();

  VLOG_INFO(kTarget, "Startup config: SLASH_PERCENT={}%, finality_threshold={:.3}", slash_percent(),
            kFinalityThreshold);
  if (util::throttle_selftest_requested()) util::run_throttle_selftest();

  auto parsed = node::parse_command_line(argc, argv);
  if (!parsed) exit_after_command_line(parsed.error());
  auto config_path = settle_workspace(parsed->config);
  if (!config_path) return Err(std::move(config_path).error());
  return PreparedProcess{std::move(*parsed), std::move(*config_path)};
}

runtime::Task<Status> node_main_body(PreparedProcess prepared) {
  const node::CliOpts& opts = prepared.options;
  // Registered first, so a Ctrl+C during start-up is kept and ends the node once it is up.
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  // The node's long-lived service tasks; stopped before the database is drained.
  runtime::TaskGroup services(co_await boost::asio::this_coro::executor, kServiceTaskLimit);

  // Network configuration.
  auto loaded = co_await runtime::run_blocking([&] { return node::load_node_config(prepared.config_path); });
  if (!loaded) {
    VLOG_ERROR(kTarget, "Fatal: Failed to load network configuration: {}", loaded.error());
    VLOG_ERROR(kTarget, "   Ensure --config points to a valid file or check environment variables.");
    co_return Err(fmt::format("Network configuration loading failed: {}", loaded.error()));
  }
  const node::NodeConfig config = std::move(*loaded);
  VLOG_INFO(kTarget, "Loaded network configuration with node_id: {}",
            config.node_id ? fmt::format("Some(\"{}\")", *config.node_id) : std::string("None"));
  settle_node_role(config);
  // The gate again, now that the configuration's role is known.
  const node::RoleSources roles{opts.node_type, &config};
  if (auto gate = node::enforce_production_profile(roles); !gate) {
    std::fprintf(stderr, "%s\n", gate.error().c_str());
    co_return Err(std::move(gate).error());
  }
  const std::string genesis_hash = genesis::runtime_genesis_hash();
  VLOG_INFO(kTarget, "[GENESIS] Local hash {} (first 8: {})", genesis_hash, genesis_hash.substr(0, 8));
  VLOG_INFO(kTarget, "[GENESIS] Built for network {}", netparams::built_in_network().name);
  genesis::log_startup_configuration(genesis::make_startup_report(kSlotDurationMs));

  // Identity and database directory.
  const node::KeyPair key_pair =
      node::get_node_id() == kGenesisNodeId ? node::load_genesis_keypair() : node::get_my_node_keypair();
  const std::string node_id = util::base58_encode(key_pair.public_key);
  VLOG_INFO(kTarget, "[KEYPAIR] Loaded validator keypair from config | NODE_ID(pubkey): {}", node_id.substr(0, 16));
  if (netparams::is_development_key(node_id)) {
    VLOG_WARN(kTarget,
              "[IDENTITY] Running with a publicly known development key ({}): use it only on a local "
              "development network",
              node_id);
  }
  const std::string database_path = storage::resolve_db_path(config);
  VLOG_INFO(kTarget, "[DATABASE] Will use database path: {}", database_path);
  VLOG_INFO(kTarget, "Multithreaded runtime started with {} workers", util::available_cpus());
  VLOG_INFO(kTarget, "Starting Blockchain Node...");
  VLOG_INFO(kTarget, "Checking for database directory at {}", database_path);
  std::error_code ec;
  if (fs::exists(database_path, ec)) {
    VLOG_INFO(kTarget, "Database directory already exists");
  } else {
    VLOG_INFO(kTarget, "Creating database directory at {}", database_path);
    fs::create_directories(database_path, ec);
    if (ec) co_return Err(fmt::format("Failed to create database directory {}: {}", database_path, ec.message()));
    VLOG_INFO(kTarget, "Database directory created");
  }

  // Database, genesis and recovery.
  auto opened = co_await runtime::run_blocking([&] {
    storage::OpenDatabaseHooks hooks;
    hooks.open_account_file = account::open_slot_account_file;
    hooks.clear_account_caches = account::clear_account_caches;
    hooks.open_contract_store = contract::open_contract_storage;
    hooks.warm_leader_schedule = vornic::warm_leader_schedule_from_global_database;
    return storage::open_database(database_path, config, storage::DatabaseIdentity{node::get_node_id(), node_id},
                                  hooks);
  });
  if (!opened) co_return Err(fmt::format("Failed to open database: {}", opened.error()));
  const std::shared_ptr<storage::Database> database = opened->db;
  // The token state follows contract_kv before any block runs, so replayed and new blocks
  // see every stored token record.
  co_await contract::reload_token_program(*contract::init_token_program(), database->db_handle());
  bool fresh_database = false;
  auto genesis_ready = co_await runtime::run_blocking([&]() -> Status {
    if (auto st = genesis::verify_genesis_commitment(*database); !st) return st;
    auto created = genesis::initialize_genesis_once(*database);
    if (!created) {
      VLOG_ERROR(kTarget, "[GENESIS] Guarded initialization failed: {}", created.error());
      return Err(std::move(created).error());
    }
    fresh_database = *created > 0;
    if (fresh_database) {
      VLOG_INFO(kTarget, "[GENESIS] Fresh database initialized ({} validators seeded)", *created);
    } else {
      VLOG_INFO(kTarget, "[GENESIS] Existing chain detected; startup preserved all runtime state");
    }
    if (auto st = storage::recover_pending_commits(*database); !st) return st;
    staking::init_global_staking_manager(database, vornic::genesis_stake);
    blockchain::set_undo_staking_manager(
        std::make_shared<blockchain::StakingManagerUndo>(*staking::GLOBAL_STAKING_MANAGER.get()));
    if (auto st = initialize_ledger(services, opened->layout); !st) return st;
    auto manifest = genesis::load_genesis_manifest();
    if (!manifest) return Err(std::move(manifest).error());
    return genesis::validate_persisted_genesis_accounts(*database, *manifest);
  });
  if (!genesis_ready) {
    co_await services.stop();
    co_return Err(std::move(genesis_ready).error());
  }
  // Only a data folder that passed the genesis checks gets its genesis-hash file written.
  co_await runtime::run_blocking([] { genesis::persist_runtime_genesis_hash(); });

  auto chain = co_await blockchain::construct_blockchain(database, fresh_database);
  if (!chain) co_return Err(std::move(chain).error());
  blockchain::set_global_blockchain_state(std::make_shared<blockchain::ChainLock>(std::move(*chain)));
  api::install_api_snapshot_hook();
  co_await replay_stored_ledger(database);
  start_orphan_collector(services);

  VLOG_INFO(kTarget, "[STARTUP] Node is up; waiting for Ctrl+C or SIGTERM");
  co_await wait_for_stop_signal(signals);
  co_await services.stop();
  co_await runtime::run_blocking([&] { drain_and_flush(*opened); });
  VLOG_INFO(kTarget, "Shutdown complete. All state persisted.");
  co_return Status{};
}

}  // namespace velta::startup
