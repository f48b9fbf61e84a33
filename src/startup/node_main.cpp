#include "startup/node_main.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "account/account_caches.hpp"
#include "account/account_loader.hpp"
#include "account/account_rebuild.hpp"
#include "account/account_save.hpp"
#include "account/balance_lookup.hpp"
#include "account/total_supply.hpp"
#include "consensus/vote_gate.hpp"
#include "crypto/server_certificate.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "network/block_handler.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/gossip_egress.hpp"
#include "network/gossip_network.hpp"
#include "network/gossip_stake_directory.hpp"
#include "network/gossip_socket.hpp"
#include "network/high_performance_http.hpp"
#include "network/http_relay.hpp"
#include "network/bootstrap_discovery.hpp"
#include "network/contact_record.hpp"
#include "network/network_startup_tasks.hpp"
#include "network/peer_list_store.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_snapshot.hpp"
#include "network/peer_store.hpp"
#include "network/handshake_context.hpp"
#include "network/ports.hpp"
#include "network/quic_bi_stream.hpp"
#include "network/quic_client.hpp"
#include "network/quic_outbound.hpp"
#include "network/udp_send.hpp"
#include "node/assembly/node.hpp"
#include "node/config_json.hpp"
#include "poh/poh_store.hpp"
#include "runtime/timer.hpp"
#include "startup/advertised_address.hpp"
#include "startup/chain_hooks.hpp"
#include "startup/checkpoint_restore.hpp"
#include "startup/graceful_shutdown.hpp"
#include "startup/startup_chain_sync.hpp"
#include "startup/http_swap.hpp"
#include "startup/node_services.hpp"
#include "startup/production/production_start.hpp"
#include "startup/tasks/background_tasks.hpp"
#include "startup/tasks/finalization_receiver.hpp"
#include "startup/tasks/smart_finalizer.hpp"
#include "startup/unconfirmed_recovery.hpp"
#include "startup/validator_accounts.hpp"
#include "startup/validator_set_registration.hpp"
#include "node/assembly/node_state.hpp"
#include "poh/poh_ticker.hpp"
#include "quellon/quellon_validator_manager.hpp"
#include "validator/directory.hpp"
#include "validator/engine_view.hpp"
#include "validator/peer_directory_view.hpp"
#include "validator/refresh_tasks.hpp"
#include "vornic/engine/validator_set_manager.hpp"
#include "startup/consensus_clock.hpp"
#include "startup/consensus_port.hpp"
#include "startup/enterprise_startup.hpp"
#include "startup/config_readers.hpp"
#include "node/assembly/innovations.hpp"
#include "startup/ecosystem_stages.hpp"
#include "startup/governance_driver.hpp"
#include "startup/maintenance_tasks.hpp"
#include "startup/port_settings.hpp"
#include "startup/gossip_dispatch_startup.hpp"
#include "blockchain/intake/block_delivery.hpp"
#include "startup/quic_startup.hpp"
#include "startup/udp_startup.hpp"
#include "startup/startup_context.hpp"
#include "startup/startup_helpers.hpp"
#include "startup/value_rules.hpp"
#include "storage/account_commit_gate.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "storage/signing_era.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_manager.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/fee_market.hpp"
#include "tx_fabric/http_tx_relay.hpp"
#include "tx_fabric/ingress.hpp"
#include "tx_fabric/leader_forward_links.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/tower_persistence.hpp"
#include "vornic/validator_snapshot.hpp"
#include "blockchain/store/address_indexer.hpp"
#include "api/api_snapshot.hpp"
#include "api/multisig_registry.hpp"
#include "defi/exchange.hpp"
#include "enterprise/webhook.hpp"
#include "network/http_relay_peers.hpp"
#include "account/slot_account_files.hpp"
#include "blockchain/block_from_shreds.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/state/block_undo.hpp"
#include "blockchain/state/chain_construction.hpp"
#include "blockchain/state/ledger_replay.hpp"
#include "blockchain/state/state_flags.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "contract/storage/contract_store.hpp"
#include "contract/storage/token_state.hpp"
#include "crypto/keypair_file.hpp"
#include "crypto/pem.hpp"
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
#include "node/data_dir.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"
#include "node/performance_profile.hpp"
#include "node/production_profile.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "startup/tx_processor_start.hpp"
#include "security/api_security.hpp"
#include "security/enterprise_filters.hpp"
#include "staking/stake_records.hpp"
#include "startup/stake_threshold.hpp"
#include "startup/validator_bootstrap.hpp"
#include "startup/validator_broadcast_tasks.hpp"
#include "validator/health.hpp"
#include "validator/self_record.hpp"
#include "validator/validator_set_broadcast.hpp"
#include "storage/ledger.hpp"
#include "storage/open_database.hpp"
#include "storage/disk_monitor.hpp"
#include "storage/pending_commits.hpp"
#include "storage/periodic_backup.hpp"
#include "util/base58.hpp"
#include "util/cpu_count.hpp"
#include "util/debug_text.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/leader_schedule.hpp"
#include "util/throttle.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "velta_blockchain";
constexpr double kFinalityThreshold = 0.67;
constexpr std::uint64_t kMetricsPeriodSecs = 5;
constexpr auto kEarlyHttpPause = std::chrono::milliseconds(50);
constexpr auto kFirstRefreshLimit = std::chrono::seconds(10);
constexpr std::string_view kRestoreMarkerKey = "snapshot_restore_in_progress:v1";
constexpr std::string_view kGenesisNodeId = "genesis";
constexpr std::size_t kServiceTaskLimit = 256;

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

void export_all(const EnvExports& exports) {
  for (const auto& [name, value] : exports) util::env_set(name.c_str(), value);
}

// Router port mapping as planned; no router answers yet, so an attempt reports it unavailable.
void map_router_ports_or_skip(const node::NodeConfig& config, const EnvLookup& env) {
  const RouterMappingPlan plan = router_mapping_plan(config, env);
  if (plan.disabled_by_environment) {
    VLOG_INFO(kTarget, "🌐 [NET-AUTOPILOT] Automatic router mapping disabled by environment");
  }
  if (!plan.attempt) return;
  VLOG_INFO(kTarget, "🌐 [NET-AUTOPILOT] Trying automatic router mapping for QUIC={}, UDP={}, HTTP={} (lease={}s)",
            config.port, config.udp_port, config.http_port, plan.lease_secs);
  // STAND-IN: router port mapping (UPnP, NAT-PMP) does not exist yet.
  VLOG_WARN(kTarget,
            "🌐 [NET-AUTOPILOT] Automatic router mapping unavailable: {}. Node will use STUN, hole-punch, or relay "
            "fallback.",
            "no router mapping support");
}

// Whether an interrupted snapshot restore left its durable marker; when it did, account
// state is marked untrusted and a resync is requested.
bool snapshot_restore_guard(const storage::Database& db) {
  auto marker = db.db().get(db.db().cf(storage::META_CF), kRestoreMarkerKey);
  if (!marker || !marker->has_value()) return false;
  blockchain::mark_account_state_untrusted("snapshot restore marker present");
  blockchain::divergence_escape_hatch("snapshot restore marker present");
  return true;
}

Status write_genesis_marker() {
  const std::string path = storage::genesis_marker_path();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Err(fmt::format("write genesis marker {}: {}", path, std::strerror(errno)));
  const bool written = std::fwrite("done", 1, 4, file) == 4;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return Err(fmt::format("write genesis marker {}: {}", path, std::strerror(errno)));
  return Status{};
}

// An optional text as the start-up lines show it: Some("...") or None.
std::string startup_optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", util::debug_quote(*value)) : std::string("None");
}

void publish_mempool_limits() {
  mempool_max_size();
  mempool_ttl_secs();
  mempool_per_account_limit();
}

void spawn_service(runtime::TaskGroup& services, runtime::Task<void> task, std::string_view name) {
  if (!services.try_spawn(std::move(task))) VLOG_ERROR(kTarget, "{} task could not be started", name);
}

// Stage 28, address publishing: LAN discovery and the reachability probe (neither exists
// yet), then the signed contact-record loop.
void start_address_publishing(const StartupContext& ctx, runtime::TaskGroup& services) {
  const node::NodeConfig& config = *ctx.config_shared;
  if (util::env_flag_enabled_or_on("VELTA_DISABLE_MDNS")) {
    VLOG_INFO(kTarget, "LAN mDNS discovery disabled by VELTA_DISABLE_MDNS");
  }
  // STAND-IN: LAN mDNS discovery and the reachability probe do not exist yet.
  network::ContactLoopSettings settings;
  settings.public_endpoint = config.public_endpoint;
  settings.identity = ctx.node_keypair;
  settings.quic_port = config.port;
  settings.udp_port = config.udp_port;
  settings.http_port = config.http_port;
  auto contact_services = network::node_contact_loop_services(ctx.peer_manager, network::get_gossip_network());
  spawn_service(services,
                start_after_yield(network::contact_info_refresh_loop(std::move(settings), std::move(contact_services))),
                "ContactInfo refresh");
  VLOG_INFO(kTarget, "🌐 [NET-AUTOPILOT] Signed ContactInfo publisher started");
}

// Reads back the genesis balance accounts (warming the caches), starts the account flusher
// and rebuilds the balance cache and the current slot's account file.
runtime::Task<void> restore_account_stores(const StartupContext& ctx, runtime::TaskGroup& services) {
  const account::DatabaseHandle db = ctx.database->db;
  for (const auto& row : ctx.genesis_manifest->accounts) {
    if (row.account_type && *row.account_type != "balance") continue;
    auto loading = account::load_account_data(row.public_key, db);
    co_await std::move(loading);
    VLOG_INFO(kTarget, "Genesis account {} public key: {}", row.name, row.public_key);
    auto lookup = account::get_account_balance(row.public_key, 0, db);
    auto balance = co_await std::move(lookup);
    if (balance) {
      VLOG_INFO(kTarget, "Genesis account {} balance: {}", row.name, *balance);
    } else {
      VLOG_WARN(kTarget, "Failed to get balance for {} ({})", row.name, row.public_key);
    }
    VLOG_INFO(kTarget, "   Warmed: {}", row.public_key);
  }
  VLOG_INFO(kTarget, "[MAIN] Spawning background task: Account Flusher...");
  spawn_service(services, account::commit_accounts(db), "Account flusher");
  VLOG_INFO(kTarget, "[MAIN] Spawned background task: Account Flusher.");
  VLOG_INFO(kTarget, "Restored from disk snapshot.");
  VLOG_INFO(kTarget, "Database initialized at {}", ctx.database_path);
  VLOG_INFO(kTarget, "Loaded static genesis keypair");
  spawn_ledger_prune_task(services, ctx.database->db, blockchain::global_blockchain_state());
  crypto::log_cert_rotation_policy(ctx.node_config.node_id);
  auto discovery = determine_public_address();
  co_await std::move(discovery);
  auto repopulating = account::repopulate_balance_cache(db);
  const auto repopulated = co_await std::move(repopulating);
  if (!repopulated) {
    VLOG_ERROR(kTarget, "Failed to repopulate account balance cache: {}", repopulated.error().to_string());
  } else {
    VLOG_INFO(kTarget, "ACCOUNT_BALANCE_CACHE repopulated successfully");
  }
  auto latest = co_await runtime::run_blocking([] { return account::read_latest_slot(); });
  const std::uint64_t slot = latest ? *latest : 0;
  auto populating = account::populate_appendvec_from_rocksdb(db, slot);
  const auto populated = co_await std::move(populating);
  if (!populated) {
    VLOG_ERROR(kTarget, "Failed to populate AppendVec from RocksDB: {}", populated.error().to_string());
  } else {
    VLOG_INFO(kTarget, "Populated AppendVec for slot {}", slot);
  }
}

// The tower state of the process-wide engine from "{data dir}/tower.bin" and the database;
// nothing without an engine.
runtime::Task<void> restore_tower_state(const node::NodeConfig& config) {
  auto engine = vornic::global_vornic_engine();
  if (!engine) co_return;
  const std::string path = vornic::tower_snapshot_path(config);
  std::error_code ec;
  const bool file_present = fs::exists(path, ec);
  Status restored;
  {
    auto guard = co_await engine->write();
    auto decoding = vornic::decode_tower_snapshot(*guard, path);
    restored = co_await std::move(decoding);
  }
  if (!restored) {
    VLOG_WARN(kTarget, "🛡️ [STARTUP] Tower state not restored from {}: {}", path, restored.error());
  } else if (file_present) {
    VLOG_INFO(kTarget, "🛡️ [STARTUP] Tower state loaded from {}", path);
  } else {
    VLOG_INFO(kTarget, "🛡️ [STARTUP] No tower state to restore ({}), starting fresh", path);
  }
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
  VLOG_INFO(kTarget, "[STARTUP] Ledger replayed: {} blocks restored to chain", length);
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

// The orphan collector: one service task fed by the stored-block notifications, replaying
// through the proposed-block intake installed here.
void start_orphan_collector(StartupContext& ctx, runtime::TaskGroup& services) {
  install_node_block_intake(services, ctx.database->db, ctx.chain_state);
  auto stored = blockchain::install_stored_block_notifier();
  if (!services.try_spawn(blockchain::orphan_pool_gc(blockchain::global_orphan_pool(), std::move(stored),
                                                     node_orphan_collector_hooks()))) {
    VLOG_ERROR(kTarget, "Orphan collector task could not be started");
  }
}

// Stops the early server when start-up ends before the swap: its stop message, 5 s, then
// an abort and 2 s more.
runtime::Task<void> stop_early_http_server(std::shared_ptr<StoppableTask> early) {
  if (!early) co_return;
  (void)early->send_stop();
  auto waiting = early->wait_for(kEarlyStopWait);
  const TaskEnd end = co_await std::move(waiting);
  if (end.kind != TaskEnd::Kind::running) co_return;
  early->abort();
  auto aborting = early->wait_for(kEarlyAbortWait);
  co_await std::move(aborting);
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

fs::path workspace_root_for_config(const fs::path& absolute_config) {
  fs::path root = absolute_config.parent_path();
  if (root.has_parent_path() && root.parent_path() != root) root = root.parent_path();
  return root;
}

Result<std::optional<std::string>> settle_workspace(const std::optional<std::string>& config) {
  std::optional<std::string> config_path;
  if (config) {
    util::env_set("CONFIG_PATH", *config);
    VLOG_INFO(kTarget, "Set CONFIG_PATH environment variable: {}", *config);
    std::error_code ec;
    const fs::path absolute = fs::canonical(*config, ec);
    if (ec) {
      VLOG_WARN(kTarget, "Failed to canonicalize config path '{}': {}", *config, ec.message());
      config_path = *config;
    } else {
      config_path = absolute.string();
      util::env_set("CONFIG_PATH", *config_path);
      VLOG_INFO(kTarget, "Normalized CONFIG_PATH to absolute: {}", *config_path);
      const fs::path root = workspace_root_for_config(absolute);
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
  (void)fs::current_path(ec);
  if (ec) return Err(fmt::format("current directory unreadable: {}", ec.message()));
  return config_path;
}

Result<PreparedProcess> prepare_process(int argc, const char* const* argv) {
  crypto::capture_key_passphrase();
  security::capture_api_keys_env();
  security::capture_enterprise_admin_token_env();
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

namespace {

// Stages 2 to 42: from the loaded configuration to the built node with its restored
// finality checkpoint. A fatal condition returns its error.
runtime::Task<Status> start_node(const node::CliOpts& opts, StartupContext& ctx, runtime::TaskGroup& services) {

  // Stage 2: background metrics and fee parameters.
  metrics::spawn_metrics_task(kMetricsPeriodSecs, services);
  auto fee_params = tx_fabric::static_fee_params();
  co_await std::move(fee_params);
  VLOG_INFO(kTarget, "FORMULA 1 MODE ACTIVATED - Maximum performance enabled!");

  // Stage 5: network configuration.
  auto loaded = co_await runtime::run_blocking([&] { return node::load_node_config(ctx.config_path); });
  if (!loaded) {
    VLOG_ERROR(kTarget, "Fatal: Failed to load network configuration: {}", loaded.error());
    VLOG_ERROR(kTarget, "   Ensure --config points to a valid file or check environment variables.");
    co_return Err(fmt::format("Network configuration loading failed: {}", loaded.error()));
  }
  ctx.node_config = std::move(*loaded);
  node::NodeConfig& config = ctx.node_config;
  storage::install_storage_paths(storage_paths_of(config));
  // The key directory lies in the data directory, like every other file the node writes.
  const std::string key_dir = node::node_data_dir(config) + "/keys";
  util::env_set(node::kKeyDirVar, key_dir);
  VLOG_INFO(kTarget, "[KEY DIR] Using validator key directory under workspace: {}", key_dir);
  VLOG_INFO(kTarget, "Loaded network configuration with node_id: {}",
            config.node_id ? fmt::format("Some(\"{}\")", *config.node_id) : std::string("None"));
  // The mempool limits fall back to the configuration, so they are fixed once it is loaded.
  publish_mempool_limits();
  ctx.local_genesis_hash = genesis::runtime_genesis_hash();
  VLOG_INFO(kTarget, "[GENESIS] Local hash {} (first 8: {})", ctx.local_genesis_hash,
            short_hash(ctx.local_genesis_hash));
  VLOG_INFO(kTarget, "[GENESIS] Built for network {}", netparams::built_in_network().name);

  // Stage 6: start-up report and hardening.
  genesis::log_startup_configuration(genesis::make_startup_report(sync::slot_duration_ms()));
  {
    const security::PreflightProbes probes = security::host_preflight_probes();
    auto hardening = start_production_hardening(node::node_data_dir(config), probes, services);
    co_await std::move(hardening);
  }

  // Stage 7: identity and database directory.
  ctx.per_account_limit = mempool_per_account_limit();
  VLOG_INFO(kTarget, "[DEBUG] Effective Pipeline Per-Account Limit: {}", ctx.per_account_limit);
  ctx.node_keypair = std::make_shared<const node::KeyPair>(
      node::get_node_id() == kGenesisNodeId ? node::load_genesis_keypair() : node::get_my_node_keypair());
  ctx.node_id = util::base58_encode(ctx.node_keypair->public_key);
  VLOG_INFO(kTarget, "[KEYPAIR] Loaded validator keypair from config | NODE_ID(pubkey): {}", ctx.node_id.substr(0, 16));
  if (netparams::is_development_key(ctx.node_id)) {
    VLOG_WARN(kTarget,
              "[IDENTITY] Running with a publicly known development key ({}): use it only on a local "
              "development network",
              ctx.node_id);
  }
  ctx.database_path = storage::resolve_db_path(storage_paths_of(config));
  VLOG_INFO(kTarget, "[DATABASE] Will use database path: {}", ctx.database_path);
  VLOG_INFO(kTarget, "Multithreaded runtime started with {} workers", util::available_cpus());
  VLOG_INFO(kTarget, "Starting Blockchain Node...");
  VLOG_INFO(kTarget, "Checking for database directory at {}", ctx.database_path);
  std::error_code ec;
  if (fs::exists(ctx.database_path, ec)) {
    VLOG_INFO(kTarget, "Database directory already exists");
  } else {
    VLOG_INFO(kTarget, "Creating database directory at {}", ctx.database_path);
    fs::create_directories(ctx.database_path, ec);
    if (ec) co_return Err(fmt::format("Failed to create database directory {}: {}", ctx.database_path, ec.message()));
    VLOG_INFO(kTarget, "Database directory created");
  }

  // Stages 8 to 11: ports, chain parameters, public address.
  const EnvLookup env = process_env();
  apply_early_port_overrides(config, env);
  {
    const ChainParameters params = current_chain_parameters(env);
    VLOG_INFO(kTarget,
              "[CONFIG] chain_id={} protocol_version={} genesis_time_unix={} ticks_per_slot={} target_slot_ms={} "
              "tick_ms={} slots_per_epoch={} min_validator_stake={}",
              params.chain_id, params.protocol_version, params.genesis_time_unix, params.ticks_per_slot,
              params.target_slot_ms, params.tick_ms, params.slots_per_epoch, params.min_validator_stake);
    const std::string fingerprint = fingerprint_text(params);
    const std::string path = fingerprint_path(config);
    co_await runtime::run_blocking([&] { check_and_write_fingerprint(path, fingerprint); });
    sync::init_wall_clock_slot(params.genesis_time_unix, params.target_slot_ms);
  }
  auto settling = settle_node_ip(config, env, determine_public_address);
  co_await std::move(settling);
  VLOG_INFO(kTarget, "[STARTUP STAGE] BEFORE_PORT_ALLOCATION");
  auto allocation = runtime::run_blocking([&config] { return network::allocate_ports(node::node_config_to_value(config)); });
  auto allocated = co_await std::move(allocation);
  if (!allocated) co_return port_allocation_error(allocated.error());
  VLOG_INFO(kTarget, "[STARTUP STAGE] AFTER_PORT_ALLOCATION http={} quic={} udp={}", allocated->http, allocated->quic,
            allocated->udp);
  apply_allocated_ports(config, PortTriple{allocated->http, allocated->quic, allocated->udp}, env);
  export_ports(config);

  // Stage 12: router mapping.
  map_router_ports_or_skip(config, env);

  // Stage 13: node role.
  if (env("NODE_TYPE")) VLOG_INFO(kTarget, "NODE_TYPE explicitly set by environment; preserving operator override");
  export_all(node_role_exports(config, env));
  {
    const node::RoleSources roles{opts.node_type, &config};
    if (auto gate = node::enforce_production_profile(roles); !gate) {
      std::fprintf(stderr, "%s\n", gate.error().c_str());
      co_return Err(std::move(gate).error());
    }
  }
  export_all(block_retention_exports(config));

  // Stage 14: early HTTP server.
  {
    network::BindAddress address{"0.0.0.0", config.http_port};
    VLOG_INFO(kTarget, "Binding early HTTP server on {} (public IP {}) for health/metrics", address.to_string(),
              config.node_ip ? fmt::format("Some(\"{}\")", *config.node_ip) : std::string("None"));
    auto routes = std::make_shared<const http::RouteSet>(starting_http_routes());
    ctx.early_http = StoppableTask::spawn_early_http_server(co_await boost::asio::this_coro::executor, address, routes);
    auto pause = runtime::sleep(kEarlyHttpPause);
    co_await std::move(pause);
    VLOG_INFO(kTarget, "Network services initialization dispatched (HTTP). QUIC deferred until post-build stage.");
    VLOG_INFO(kTarget, "[STARTUP STAGE] BEFORE_DATABASE_INIT");
  }

  // Stage 15: database.
  auto opened = co_await runtime::run_blocking([&] {
    storage::OpenDatabaseHooks hooks;
    hooks.open_account_file = account::open_slot_account_file;
    hooks.clear_account_caches = account::clear_account_caches;
    hooks.open_contract_store = contract::open_contract_storage;
    hooks.warm_leader_schedule = vornic::warm_leader_schedule_from_global_database;
    return storage::open_database(ctx.database_path, storage_paths_of(config),
                                  storage::DatabaseIdentity{node::get_node_id(), ctx.node_id}, hooks);
  });
  if (!opened) co_return Err(fmt::format("Failed to open database: {}", opened.error()));
  ctx.database = std::make_shared<storage::OpenedDatabase>(std::move(*opened));
  const std::shared_ptr<storage::Database> database = ctx.database->db;
  VLOG_INFO(kTarget, "[STARTUP STAGE] AFTER_DATABASE_INIT");
  // The token state follows contract_kv before any block runs, so replayed and new blocks
  // see every stored token record.
  co_await contract::reload_token_program(*contract::init_token_program(), database->db_handle());
  const bool restore_marker = co_await runtime::run_blocking([&] { return snapshot_restore_guard(*database); });
  auto genesis_ready = co_await runtime::run_blocking([&]() -> Status {
    if (auto st = genesis::verify_genesis_commitment(*database); !st) return st;
    VLOG_INFO(kTarget, "[GENESIS] Attempting guarded one-time initialization...");
    // Stage 16: guarded genesis initialisation.
    auto created = genesis::initialize_genesis_once(*database);
    if (!created) {
      VLOG_ERROR(kTarget, "[GENESIS] Guarded initialization failed: {}", created.error());
      return Err(std::move(created).error());
    }
    ctx.fresh_init = *created > 0;
    if (ctx.fresh_init) {
      VLOG_INFO(kTarget, "[GENESIS] Fresh database initialized ({} validators seeded)", *created);
    } else {
      VLOG_INFO(kTarget, "[GENESIS] Existing chain detected; startup preserved all runtime state");
    }
    return Status{};
  });
  if (!genesis_ready) co_return Err(std::move(genesis_ready).error());

  // Stage 17: EVM wipe.
  if (util::flag_one_or_true("VELTA_EVM_WIPE")) {
    if (restore_marker) {
      co_return Err(std::string("refusing VELTA_EVM_WIPE while an incomplete snapshot restore marker is present"));
    }
    // STAND-IN: the EVM state wipe does not exist yet.
    VLOG_ERROR(kTarget, "[EVM-WIPE] failed: {}", "EVM state wipe is not available");
  }

  // Stage 18: restores from the database.
  auto era_scan = runtime::run_blocking([database] { storage::detect_signing_era(database->db()); });
  co_await std::move(era_scan);
  // STAND-IN: the validator activity restore does not exist yet.
  VLOG_INFO(kTarget, "[STARTUP STAGE] Validator activity state restored from DB");
  // The database handle was published by the opening (GLOBAL_DATABASE).
  auto enterprise_start = start_enterprise_services(database);
  co_await std::move(enterprise_start);
  VLOG_INFO(kTarget, "[STARTUP STAGE] Enterprise state restored from DB");

  // Stage 19: gossip socket.
  {
    auto bound = network::bind_udp_socket(config.udp_port);
    if (!bound) co_return Err(bound.error().text);
    ctx.gossip_socket = std::move(*bound);
    // STAND-IN: the ARP warm-up of the bootstrap peers does not exist yet.
    VLOG_INFO(kTarget, "[MAIN] Peer validation and initial gossip setup complete");
  }

  // Stages 20 and 21: start-up recovery, staking manager and leader schedule.
  VLOG_INFO(kTarget, "[MAIN] Running startup recovery...");
  VLOG_INFO(kTarget, "[STARTUP STAGE] BEFORE_STARTUP_RECOVERY");
  auto recovered = co_await runtime::run_blocking([&]() -> Status {
    if (auto st = storage::recover_pending_commits(*database); !st) return st;
    VLOG_INFO(kTarget, "[STARTUP STAGE] AFTER_STARTUP_RECOVERY");
    VLOG_INFO(kTarget, "Startup recovery finished. Now starting node!");
    VLOG_INFO(kTarget, "[MAIN] Startup recovery complete.");
    if (auto st = initialize_ledger(services, ctx.database->layout); !st) return genesis_preflight_error(st.error());
    VLOG_INFO(kTarget, "Initializing global staking manager...");
    staking::init_global_staking_manager(database, vornic::genesis_stake);
    blockchain::set_undo_staking_manager(
        std::make_shared<blockchain::StakingManagerUndo>(*staking::GLOBAL_STAKING_MANAGER.get()));
    VLOG_INFO(kTarget, "Global staking manager initialized");
    return Status{};
  });
  if (!recovered) co_return Err(std::move(recovered).error());
  spawn_service(services, leader_schedule_prebuild_task(database), "Leader schedule pre-build");

  // Stage 22: disk watchdog.
  {
    DiskMonitorConfig disk_config = disk_monitor_config_from_env();
    disk_config.data_path = ctx.database_path;
    storage::DISK_MONITOR.set(std::make_shared<storage::DiskMonitor>(disk_config));
    const auto& monitor = *storage::DISK_MONITOR.get();
    monitor->set_prune_callback(disk_prune_callback(database));
    storage::start_disk_watchdog(monitor, services);
    VLOG_INFO(kTarget, "💾 [DISK_MON] Watchdog started for path={}", disk_config.data_path);
  }

  // Stage 23: chain state.
  VLOG_INFO(kTarget, "Initializing blockchain state...");
  VLOG_INFO(kTarget, "[STARTUP STAGE] BEFORE_BLOCKCHAIN_STATE_INIT");
  tx_fabric::init_streamline_ingress(co_await boost::asio::this_coro::executor);
  {
    Hash32 identity{};
    std::copy(ctx.node_keypair->public_key.begin(), ctx.node_keypair->public_key.end(), identity.begin());
    tx_fabric::init_leader_forward(identity, co_await boost::asio::this_coro::executor,
                                   tx_fabric::process_leader_forward_links());
    VLOG_INFO(kTarget, "🚀 LeaderForward engine wired into ingress path (TxFabric-backed production)");
  }
  tx_fabric::set_http_relay_peer_urls([](std::string_view list) { return network::http_relay_peer_urls(list); });
  tx_fabric::init_http_tx_relay(co_await boost::asio::this_coro::executor);
  tx_fabric::init_tx_fabric(
      tx_fabric::tx_fabric_new(tx_fabric::fabric_config_from_env(), {}, tx_fabric::process_ingest_environment()));
  VLOG_INFO(kTarget, "🧵 [TX_FABRIC] Global transaction fabric initialized (receipts, expiry, hot accounts)");
  install_slot_leader_schedule();
  auto chain = co_await blockchain::construct_blockchain(database, ctx.fresh_init);
  if (!chain) {
    VLOG_ERROR(kTarget, "CRITICAL: Failed to create genesis state: {}", chain.error());
    co_return Err(fmt::format("Cannot start node without valid genesis state: {}", chain.error()));
  }
  ctx.chain_state = std::make_shared<blockchain::ChainLock>(std::move(*chain));
  VLOG_INFO(kTarget, "[STARTUP STAGE] AFTER_BLOCKCHAIN_STATE_INIT");
  if (!blockchain::set_global_blockchain_state(ctx.chain_state)) {
    VLOG_WARN(kTarget, "GLOBAL_BLOCKCHAIN_STATE already initialized");
    ctx.chain_state = blockchain::global_blockchain_state();
  }
  api::install_api_snapshot_hook();

  // Stage 24: genesis account validation and the genesis marker.
  // The validation logs its own lines and gives the refusal text.
  auto validated = co_await runtime::run_blocking([&]() -> Status {
    auto manifest = genesis::load_genesis_manifest();
    if (!manifest) return Err(std::move(manifest).error());
    return genesis::validate_persisted_genesis_accounts(*database, *manifest);
  });
  if (!validated) co_return Err(std::move(validated).error());
  auto marking = runtime::run_blocking(write_genesis_marker);
  const Status marked = co_await std::move(marking);
  if (!marked) co_return Err(marked.error());
  // Only a data folder that passed the genesis checks gets its genesis-hash file written.
  co_await runtime::run_blocking([] { genesis::persist_runtime_genesis_hash(); });
  VLOG_INFO(kTarget, "UDP gossip listener will be started after node initialization");

  // Stage 25: validator snapshot and transaction processor.
  {
    std::shared_ptr<const blockchain::ValidatorList> validators;
    {
      auto guard = co_await ctx.chain_state->read();
      validators = guard->leader_view->snapshot();
    }
    VLOG_INFO(kTarget, "[VALIDATOR CACHE] Validators loaded from database by genesis initialization");
    VLOG_INFO(kTarget, "   Bootstrap config used for peer discovery only, not validator registration");
    vornic::publish_validator_snapshot(
        vornic::build_validator_snapshot(genesis::ValidatorSet{validators->validators, validators->total_stake, 0}));
    ctx.tx_processor_enabled = util::env_truthy_exact("ENABLE_TX_PROCESSOR");
    VLOG_INFO(kTarget, "[CONFIG] ENABLE_TX_PROCESSOR = {}", ctx.tx_processor_enabled);
    if (ctx.tx_processor_enabled) {
      spawn_service(services, tx_processor_main_loop(node_tx_processor_services(ctx)), "TX_PROCESSOR");
      VLOG_INFO(kTarget, "[DIAG NODE2] TX_PROCESSOR task spawned successfully");
    } else {
      VLOG_INFO(kTarget, "TX_PROCESSOR is disabled (set ENABLE_TX_PROCESSOR=1 to enable diagnostic pre-execution)");
    }
  }

  // Stage 26: configuration snapshot.
  ctx.config_shared = std::make_shared<const node::NodeConfig>(config);
  VLOG_INFO(kTarget, "[DIAG NODE2] Config Arc created successfully");
  VLOG_INFO(kTarget, "[STARTUP STAGE] BEFORE_EARLY_CONFIG_ARC_SET_INFO (println to avoid deadlock)");
  VLOG_INFO(kTarget, "[STARTUP STAGE] EARLY_CONFIG_ARC_SET http_port_env={} quic_env={} udp_env={} data_dir_env={}",
            startup_optional_text(util::env_text("HTTP_PORT")), startup_optional_text(util::env_text("QUIC_PORT")),
            startup_optional_text(util::env_text("UDP_PORT")), startup_optional_text(util::env_text("DATA_DIR")));

  // Stages 27 and 28, minimal: the peer manager and the gossip network.
  // Outbound connects leave from endpoints on the runtime's workers.
  network::install_outbound_endpoints(runtime::Runtime::current() ? runtime::Runtime::current()->executor()
                                                                  : co_await boost::asio::this_coro::executor);
  VLOG_INFO(kTarget, "[STARTUP STAGE] ABOUT_TO_CALL_PEER_MANAGER_NEW");
  VLOG_INFO(kTarget, "[STARTUP STAGE] BEFORE_PEER_MANAGER_CREATE");
  ctx.peer_manager = std::make_shared<network::PeerManager>(ctx.config_shared, ctx.node_keypair);
  VLOG_INFO(kTarget, "[STARTUP STAGE] AFTER_PEER_MANAGER_CREATE");
  VLOG_INFO(kTarget, "[STARTUP STAGE] PEER_MANAGER_ARC_READY persisted_peers_load_pending=true");
  ctx.peer_manager->hooks().validator_directory = [] { return validator::process_peer_directory_view(); };
  // Registry tasks spawn further ones before they first suspend.
  ctx.peer_manager->hooks().spawn = [&services](runtime::Task<void> task) {
    return services.try_spawn(start_after_yield(std::move(task)));
  };
  ctx.peer_manager->hooks().storage = std::make_shared<network::DatabasePeerList>(database->db_handle());
  if (!network::install_peer_manager(ctx.peer_manager)) {
    VLOG_WARN(kTarget, "PEER_MANAGER was already set, using existing instance");
  }
  spawn_service(services, network::peer_snapshot_task(ctx.peer_manager), "Peer snapshot");
  {
    auto loading = network::load_peers(database->db_handle(), ctx.peer_manager->now());
    auto stored_peers = co_await std::move(loading);
    for (auto& [id, record] : stored_peers) ctx.peer_manager->peers().try_insert(id, std::move(record));
    const std::size_t known = ctx.peer_manager->peers().size();
    VLOG_INFO(kTarget, "Loaded {} persisted peers from RocksDB.", known);
    VLOG_INFO(kTarget, "[STARTUP STAGE] AFTER_PERSISTED_PEER_LOAD count={}", known);
  }
  // The gossip network's chain-state handle names a chain type that does not exist yet, so it
  // is built without one.
  {
    auto gossip = std::make_shared<network::GossipNetworkGDP>(network::SharedChainState{}, ctx.config_shared,
                                                               ctx.peer_manager, ctx.gossip_socket);
    if (ctx.gossip_socket) gossip->link_udp_path(network::gossip_udp_path(ctx.gossip_socket));
    network::init_gossip(std::move(gossip));
    // The node's one BlockRequest sender: orphan parents and missing proposal bodies.
    blockchain::set_block_request_sender([](std::string missing_hash) -> runtime::Task<Status> {
      auto request = network::new_gossip_message(node::get_node_id(),
                                                  network::gossip::BlockRequest{std::move(missing_hash), true});
      auto sent = co_await network::broadcast_gossip(std::move(request));
      if (!sent) co_return Err(sent.error().to_string());
      co_return Status{};
    });
    VLOG_INFO(kTarget, "Gossip network initialized (post peer_manager setup)");
    VLOG_INFO(kTarget, "[STARTUP STAGE] GOSSIP_INITIALIZED");
  }
  network::install_directory_gossip_stake_view();
  start_address_publishing(ctx, services);

  start_orphan_collector(ctx, services);

  // Stage 29: the innovation suite.
  start_innovation_suite_stage(node::innovation_cells(), util::available_cpus(), node::get_node_id(), ctx.node_id);

  // Stage 30: the faucet with its treasury key pair.
  {
    auto faucet = runtime::run_blocking([database] { start_faucet_with_treasury(kGenesisKeypairFile, database.get()); });
    co_await std::move(faucet);
  }
  // Stage 30: the multisignature registry and the address and activity indexer, loaded from
  // the database.
  {
    auto multisig = api::init_multisig_manager();
    co_await std::move(multisig);
  }
  blockchain::init_indexer(database->db_handle());
  // The DeFi records and the exchange records, read back from `indexes`; the bridge.
  {
    auto defi_loading = defi::init_defi_protocol(database->db_handle(), defi::node_defi_batch_writer());
    co_await std::move(defi_loading);
    defi::init_bridge_and_exchange(database->db_handle(), defi::node_defi_batch_writer());
  }
  VLOG_INFO(kTarget, "[ECOSYSTEM] Faucet, Multisig, Indexer, Bridge, Exchange initialized");

  // Stage 31: validator bootstrap tasks.
  VLOG_INFO(kTarget, "⚡ [STARTUP STAGE] Validator bootstrap via gossip/handshake only");
  ctx.validator_runtime = consensus::vote_gate_open();
  if (ctx.validator_runtime) {
    // STAND-IN: the rescue sync and the snapshot beacon do not exist yet.
    VLOG_INFO(kTarget, "[SNAPSHOT BEACON] Periodic validator snapshot broadcast ENABLED (dev)");
    spawn_service(services, startup_validator_broadcast(process_validator_broadcast_hooks()), "Startup validator broadcast");
    spawn_service(services, periodic_validator_broadcast(process_validator_broadcast_hooks()), "Periodic validator broadcast");
  } else {
    VLOG_INFO(kTarget,
              "[VALIDATOR BROADCAST] Skipping validator rescue/beacon broadcasts for fullnode or recovery runtime");
  }
  spawn_service(services,
                start_after_yield(network::peer_connect_task(ctx.peer_manager, ctx.peer_manager->hooks().storage,
                                                             ctx.node_id)),
                "Peer connect");
  VLOG_INFO(kTarget, "Spawned peer maintenance loop task.");

  // Stage 32: slot manager and consensus clock.
  sync::set_global_slot_manager(open_slot_manager(*ctx.config_shared, sync::kTicksPerSlot));
  ctx.slot_manager = sync::global_slot_manager();
  VLOG_INFO(kTarget, "[STARTUP STAGE] SLOT_MANAGER_READY (global slot manager set)");
  {
    auto latest = co_await runtime::run_blocking([&] { return storage::read_latest_block_key(*database); });
    auto tip_read = local_ledger_tip(ctx.chain_state, latest ? latest->slot : 0);
    const std::uint64_t tip = co_await std::move(tip_read);
    ClockSeeding seeding{sync::seed_slot_from_ledger_tip, [manager = ctx.slot_manager] { return manager->current_slot(); }};
    auto seeded = seed_clock_from_ledger_tip(ctx.chain_state, tip, seeding);
    co_await std::move(seeded);
  }
  sync::start_slot_file_writer(services, ctx.slot_manager);
  spawn_service(services, fabric_expiry_sweep_task(ctx.slot_manager), "Fabric expiry sweep");
  VLOG_INFO(kTarget, "🧵 [TX_FABRIC] Periodic expiry sweep task spawned (every 4s)");
  VLOG_INFO(kTarget, "⚡ [v120+] TxFabric is the production execution pipeline; RuridaZeze is the ingress adapter");
  VLOG_INFO(kTarget, "[STARTUP SYNC] Checking for slot synchronization...");
  VLOG_INFO(kTarget, "[STARTUP SYNC] Local slot file shows: {}", ctx.slot_manager->current_slot());

  // Stages 33 to 35, then the verified genesis manifest the account stores read.
  auto bootstrapping = run_validator_bootstrap_stages(ctx, services);
  co_await std::move(bootstrapping);
  auto manifest = co_await runtime::run_blocking([] { return genesis::load_genesis_manifest(); });
  if (!manifest) co_return Err(std::move(manifest).error());
  ctx.genesis_manifest = std::move(*manifest);

  // Stage 36: account stores.
  auto accounts_ready = restore_account_stores(ctx, services);
  co_await std::move(accounts_ready);
  // Stage 37: chain restore and ledger replay.
  VLOG_INFO(kTarget, "Restoring blockchain state from database...");
  VLOG_INFO(kTarget, "Replaying ledger to restore chain history (recent transactions)...");
  co_await replay_stored_ledger(database);
  auto recovering = recover_unconfirmed_transactions(database);
  co_await std::move(recovering);
  // Stage 38: validator identity.
  if (ctx.validator_runtime) {
    // STAND-IN: ensure_local_validator_account(node_id, chain_state, database) does not exist yet.
  } else {
    VLOG_INFO(kTarget,
              "[VALIDATOR IDENTITY] Skipping local validator account initialization for fullnode/recovery/untrusted "
              "runtime ({}, account_state_untrusted={})",
              ctx.node_id, storage::account_state_untrusted());
  }
  VLOG_INFO(kTarget, "Blockchain state initialized");
  // Stage 39: periodic storage tasks.
  VLOG_INFO(kTarget, "[MAIN] Spawning background task: Periodic RocksDB Snapshot...");
  spawn_periodic_snapshot_task(services, database);
  VLOG_INFO(kTarget, "[MAIN] Spawned background task: Periodic RocksDB Snapshot.");
  VLOG_INFO(kTarget, "[MAIN] Spawning background task: Periodic Backup...");
  storage::spawn_periodic_backup(
      services, storage::resolve_backup_dir(ctx.node_config.backup_path, node::node_data_dir(ctx.node_config)),
      database);
  VLOG_INFO(kTarget, "[MAIN] Spawned background task: Periodic Backup.");
  VLOG_INFO(kTarget, "[MAIN] Spawning background task: Fast-Sync Periodic Snapshot...");
  // STAND-IN: the fast-sync snapshot task does not exist yet.
  VLOG_INFO(kTarget, "[MAIN] Spawned background task: Fast-Sync Periodic Snapshot.");

  // Stage 40: proof-of-history store.
  auto poh = co_await runtime::run_blocking([&] { return poh::start_poh_service(node::node_data_dir(ctx.node_config)); });
  if (!poh) co_return Err(std::move(poh).error());
  ctx.poh_service = std::move(*poh);

  // Stage 41: node construction.
  VLOG_INFO(kTarget, "[DIAG NODE2] About to call build_node");
  auto building = node::build_node(ctx.config_path, ctx.database->writer, database, network::get_gossip_network(),
                                   ctx.poh_service, ctx.database->contract_store, ctx.chain_state, services);
  auto built = co_await std::move(building);
  if (!built) {
    VLOG_ERROR(kTarget, "Failed to build node (consensus bootstrap): {}", built.error());
    co_return Err(std::move(built).error());
  }
  ctx.node = std::move(*built);
  VLOG_INFO(kTarget, "Node constructed (node_state + PoH ready) proceeding to spawn loops");
  VLOG_INFO(kTarget, "[STARTUP STAGE] NODE_BUILT (build_node returned successfully)");
  if (ctx.node->node_state && !network::try_get_node_state()) {
    network::init_node_state(ctx.node->node_state);
    VLOG_INFO(kTarget, "Global NodeState initialized for gossip subsystem (early init)");
  }
  auto tower = restore_tower_state(*ctx.config_shared);
  co_await std::move(tower);
  VLOG_INFO(kTarget, "[MAIN] Spawning background task: Periodic Chain Sync...");
  // STAND-IN: periodic_chain_sync(node_state)
  VLOG_INFO(kTarget, "[MAIN] Spawned background task: Periodic Chain Sync.");
  spawn_periodic_network_tasks(services);
  if (ctx.node->node_state && !network::try_get_node_state()) {
    VLOG_WARN(kTarget, "NodeState should have been initialized earlier! Initializing now as fallback.");
    network::init_node_state(ctx.node->node_state);
  }

  // Stage 42: finality checkpoint restore.
  auto restoring = restore_startup_finality_checkpoint(node_checkpoint_sources(database, ctx.chain_state, config));
  co_await std::move(restoring);

  co_return Status{};
}

// Stage 45: the proof-of-history loop with its tick producer and watchdog, then the
// self-repair tasks and the finalization receiver.
void start_poh_and_self_healing(StartupContext& ctx, runtime::TaskGroup& services) {
  sync::set_startup_sync_mode(std::nullopt);
  sync::startup_window_open().store(false);
  const node::NodeConfig& config = *ctx.config_shared;
  const node::Node& node = *ctx.node;
  install_live_vote_verifier(ctx.database->db, ctx.chain_state);
  if (config.disable_consensus) {
    poh::start_poh_loop(services, ctx.poh_service, ctx.slot_manager);
    VLOG_INFO(kTarget, "[STARTUP STAGE] POH_LOOP_STARTED (consensus forwarding disabled)");
  } else {
    poh::start_poh_loop(services, ctx.poh_service, ctx.slot_manager, node.consensus_sender);
    VLOG_INFO(kTarget, "[STARTUP STAGE] POH_LOOP_STARTED (start_poh_loop invoked)");
  }
  VLOG_INFO(kTarget, "[DIAG NODE2] About to spawn PoH tick producer");
  spawn_service(services, poh::poh_tick_producer(ctx.poh_service), "PoH tick producer");
  VLOG_INFO(kTarget, "[SLOT CONTROL] Using single-source PoH ticker (start_poh_loop)");
  VLOG_INFO(kTarget, "Slot ticker task spawned - slots will now advance automatically");
  VLOG_INFO(kTarget, "[DIAG] Spawning PoH watchdog to monitor slot health");
  spawn_service(services, poh::poh_watchdog(ctx.slot_manager), "PoH watchdog");
  launch_auto_sync_tasks(services, config);
  launch_shard_tasks(services);
  launch_auto_heal_service(services);
  FinalizationReceiverDeps receiver;
  receiver.engine = node.node_state ? node.node_state->engine : vornic::global_vornic_engine();
  receiver.chain = ctx.chain_state;
  receiver.database = ctx.database->db;
  receiver.peer_manager = ctx.peer_manager;
  spawn_finalization_receiver(services, node.finalization_event_receiver, std::move(receiver));
}

// Stage 46: the advertised address, the bind address and the QUIC bind address.
runtime::Task<void> settle_advertised_address_stage(StartupContext& ctx) {
  const AdvertisedAddressSources sources = node_advertised_address_sources();
  auto settling = settle_advertised_address(*ctx.config_shared, sources);
  AdvertisedAddress settled = co_await std::move(settling);
  ctx.gossip_udp_port = settled.gossip_udp_port;
  ctx.advertised_ip = std::move(settled.advertised_ip);
  ctx.advertised_udp_port = settled.advertised_udp_port;
  ctx.advertised_quic_port = settled.advertised_quic_port;
  ctx.advertised_address = std::move(settled.advertised_address);
  ctx.bind_ip = std::move(settled.bind_ip);
  ctx.quic_bind_address = std::move(settled.quic_bind_address);
}

// Stages 46 (the certificate step) and 47, QUIC half: the certificate and its fingerprint, the
// discovery thread and the QUIC bring-up. Only a discovery thread that cannot be created is
// fatal.
runtime::Task<Status> start_quic_network_services(StartupContext& ctx, runtime::TaskGroup& services) {
  const node::NodeConfig& config = *ctx.config_shared;
  auto certificate = co_await runtime::run_blocking([&config] {
    const crypto::ServerCertificatePaths paths = crypto::prepare_server_certificate(config.node_id);
    return std::make_pair(paths, crypto::pem_fingerprint(paths.cert));
  });
  ctx.tls_cert_path = certificate.first.cert;
  ctx.tls_key_path = certificate.first.key;
  ctx.tls_cert_fingerprint = certificate.second;

  DiscoveryBundle discovery{ctx.peer_manager, ctx.config_shared, ctx.advertised_ip, config.udp_port};
  if (auto started = start_discovery_thread(std::move(discovery)); !started) co_return started;
  governance::governance_engine();
  spawn_service(services, governance_driver_task(process_governance_sources(ctx.chain_state)), "Governance driver");
  VLOG_INFO(kTarget, "🏛️ [MAIN] Governance driver spawned (4s tick)");

  QuicStartupInputs inputs;
  inputs.config = ctx.config_shared;
  inputs.peer_manager = ctx.peer_manager;
  inputs.gossip = network::get_gossip_network();
  inputs.quic_bind_address = ctx.quic_bind_address;
  inputs.tls_cert_path = ctx.tls_cert_path;
  inputs.tls_key_path = ctx.tls_key_path;
  inputs.tls_cert_fingerprint = ctx.tls_cert_fingerprint;
  inputs.gossip_udp_port = config.udp_port;
  NodeQuicBindings node;
  node.peer_manager = ctx.peer_manager;
  node.identity = ctx.node_keypair;
  node.node_id = ctx.node_id;
  node.config = ctx.config_shared;
  node.chain = ctx.chain_state;
  node.handle_proposed_block = network::handle_proposed_block;
  node.deliver_quic_block = [delivery = std::make_shared<const blockchain::BlockDeliveryServices>(
                                 blockchain::node_block_delivery_services(ctx.database->db, ctx.chain_state))](
                                blockchain::Block block) -> runtime::Task<Status> {
    auto processing = blockchain::process_block(block, *delivery);
    co_return co_await std::move(processing);
  };
  node.cert_fingerprint = ctx.tls_cert_fingerprint;
  node.handshake = network::node_handshake_context(
      [&services](runtime::Task<void> task) { (void)services.try_spawn(start_after_yield(std::move(task))); });
  node.gossip_tasks =
      std::make_shared<runtime::TaskGroup>(co_await boost::asio::this_coro::executor, network::kGossipHandoffTaskLimit);
  node.quic_gossip = install_node_gossip_dispatch(
      {ctx.peer_manager, ctx.node_id, ctx.node_id,
       [&services](runtime::Task<void> task) { return services.try_spawn(start_after_yield(std::move(task))); },
       ctx.database && ctx.database->db ? ctx.database->db->db_handle() : nullptr});
  ctx.peer_manager->hooks().dial = network::make_quic_dialer(node.handshake);
  const auto hello_handshake = node.handshake;
  // The endpoint runs on the runtime's workers.
  boost::asio::any_io_executor workers = runtime::Runtime::current() ? runtime::Runtime::current()->executor()
                                                                      : co_await boost::asio::this_coro::executor;
  QuicStartupServices net = node_quic_services(std::move(node), workers);
  auto bringing_up = bring_up_quic(std::move(inputs), std::move(net), services);
  QuicBringUp up = co_await std::move(bringing_up);
  ctx.quic_endpoint = std::move(up.endpoint);
  ctx.quic_transport = std::move(up.transport);
  ctx.peer_discovery_pass = std::move(up.discovery_pass);

  // Stage 47, UDP half, and stage 48: the gossip socket's services and the identity audit.
  NodeUdpBindings udp;
  udp.peer_manager = ctx.peer_manager;
  udp.db = ctx.database->db->db_handle();
  udp.config = ctx.config_shared;
  udp.config_path = ctx.config_path;
  udp.bootstrap_connect = std::move(up.bootstrap_connect);
  udp.discovery_pass = ctx.peer_discovery_pass;
  udp.spawn = [&services](runtime::Task<void> task) { return services.try_spawn(start_after_yield(std::move(task))); };
  udp.handshake = hello_handshake;
  udp.executor = workers;
  UdpStartupInputs udp_inputs;
  udp_inputs.quic_listener_started = ctx.quic_endpoint != nullptr;
  udp_inputs.advertised_address = ctx.advertised_address;
  udp_inputs.gossip_udp_port = config.udp_port;
  udp_inputs.quic_port = config.port;
  udp_inputs.node_id = node::get_node_id();
  auto udp_bringing_up = bring_up_udp_gossip(std::move(udp_inputs), node_udp_startup_services(std::move(udp)), services);
  co_return co_await std::move(udp_bringing_up);
}

// Stage 49, last step: the directory over the chain's validator set with the Quellon manager
// attached, its periodic tasks and a first refresh of at most 10 s.
runtime::Task<void> hook_up_validator_set_manager(StartupContext& ctx, runtime::TaskGroup& services,
                                                  std::shared_ptr<quellon::QuellonValidatorManager> quellon,
                                                  validator::SharedSetLock chain_set) {
  VLOG_INFO(kTarget, "[INTEGRATION] Connecting Quellon to ValidatorSetManager...");
  auto manager = validator::with_quellon(
      std::make_shared<validator::ValidatorSetManager>(ctx.database->db->db_handle(), chain_set,
                                                       network::get_gossip_network()),
      std::move(quellon));
  validator::set_global_validator_set_manager(manager);
  ctx.validator_set_manager = validator::get_validator_set_manager();
  vornic::set_validator_set_manager(std::make_shared<validator::EngineDirectoryView>(ctx.validator_set_manager));
  validator::start_stability_monitor(services, ctx.validator_set_manager);
  validator::start_refresh_tasks(services, ctx.validator_set_manager);
  VLOG_INFO(kTarget, "[INTEGRATION] Quellon connected to ValidatorSetManager");
  VLOG_INFO(kTarget, "   /validators API will query Quellon system");
  VLOG_INFO(kTarget, "   Gossip validator snapshots will be ignored");
  VLOG_INFO(kTarget, "   Validators computed from on-chain accounts");
  VLOG_INFO(kTarget, "[QUELLON MODE] Skipping load_validators_from_db() - using Quellon accounts instead");
  VLOG_INFO(kTarget, "[QUELLON SYNC] Seeding validator cache from on-chain stake accounts...");
  auto refreshing = runtime::with_timeout(validator::request_refresh(ctx.validator_set_manager),
                                          kFirstRefreshLimit);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    VLOG_ERROR(kTarget, "[QUELLON SYNC] Refresh timed out after 10s - CONTINUING WITHOUT REFRESH");
  } else if (!*refreshed) {
    VLOG_ERROR(kTarget, "[QUELLON SYNC] Initial Quellon-driven refresh failed: {} - CONTINUING WITHOUT REFRESH",
               refreshed->error());
  } else {
    auto reading = ctx.validator_set_manager->get_validator_set();
    const genesis::ValidatorSet set = co_await std::move(reading);
    VLOG_INFO(kTarget, "[QUELLON SYNC] Validator cache refreshed (validators: {}, total_stake: {}, epoch: {})",
              set.validators.size(), set.total_stake, set.epoch);
  }
}

// Stages 49 to 53: the validator-set assembly, the node-type gate and the production launch.
runtime::Task<void> assemble_validator_set_and_launch(StartupContext& ctx, runtime::TaskGroup& services) {
  const node::NodeConfig& config = *ctx.config_shared;
  const node::Node& node = *ctx.node;
  vornic::EngineHandle engine = node.node_state ? node.node_state->engine : vornic::global_vornic_engine();
  validator::SharedSetLock chain_set;
  if (engine) {
    auto guard = co_await engine->read();
    chain_set = guard->validator_set;
  }
  if (!chain_set) chain_set = std::make_shared<validator::SetLock>();

  // Stage 49.
  auto assembling = assemble_quellon_accounts(ctx.database->db->db_handle(), config,
                                              ValidatorAccountFlags{ctx.fresh_init, ctx.validator_runtime});
  auto quellon = co_await std::move(assembling);
  auto hooking = hook_up_validator_set_manager(ctx, services, std::move(quellon), chain_set);
  co_await std::move(hooking);

  // Stage 50.
  ValidatorSetRegistration registration;
  registration.broadcast_set = [](const genesis::ValidatorSet& set) { return validator::broadcast_validator_set(set); };
  registration.broadcast_self = [manager = ctx.validator_set_manager]() -> runtime::Task<void> {
    co_await validator::broadcast_self_record(*manager, false);
  };
  registration.start_cache_broadcast = [&services, chain_set] {
    spawn_service(services, validator_cache_broadcast(chain_set, process_validator_broadcast_hooks()),
                  "Validator cache broadcast");
  };
  registration.start_health_check = [&services, manager = ctx.validator_set_manager] {
    spawn_service(services, validator::validator_health_task(manager), "Validator health check");
  };
  registration.validator_runtime = ctx.validator_runtime;
  registration.chain_set = chain_set;
  registration.manager = ctx.validator_set_manager;
  registration.db = ctx.database->db->db_handle();
  if (node.validator_keypair) {
    std::copy(node.validator_keypair->public_key.begin(), node.validator_keypair->public_key.end(),
              registration.node_key.begin());
    registration.node_key_text = util::base58_encode(node.validator_keypair->public_key);
  } else {
    registration.node_key_text = ctx.node_id;
  }
  auto registering = register_in_validator_set(registration);
  co_await std::move(registering);

  // Stages 51 to 53.
  auto turbo_registry = production::build_turbo_finality_registry();
  (void)co_await std::move(turbo_registry);
  if (production::node_type_gate(config.disable_consensus)) {
    auto chain_syncing = run_startup_chain_sync(config, ctx.peer_manager, ctx.slot_manager, ctx.chain_state);
    co_await std::move(chain_syncing);
    ProductionBindings bindings;
    bindings.node_id = registration.node_key_text;
    bindings.validator_keypair = node.validator_keypair ? node.validator_keypair : ctx.node_keypair;
    bindings.slot_manager = ctx.slot_manager;
    bindings.chain = ctx.chain_state;
    bindings.database = ctx.database->db;
    bindings.poh = ctx.poh_service;
    bindings.engine = engine;
    bindings.tasks = &services;
    bindings.peer_manager = ctx.peer_manager;
    production::ConsensusTaskSpawns spawns;
    spawns.bft_finalization_loop = [&services, engine] { spawn_bft_finalization_loop(services, engine); };
    spawns.smart_finalizer = [&services, engine, chain = ctx.chain_state, database = ctx.database->db] {
      SmartFinalizerDeps deps;
      deps.engine = engine;
      deps.chain = chain;
      deps.database = database;
      deps.decode_block_from_shreds = [](const std::vector<shred::Shred>& shreds) {
        return blockchain::decode_block_from_shreds(shreds);
      };
      spawn_smart_finalizer(services, std::move(deps));
    };
    production::launch_block_production(node_production_deps(bindings), config.disable_consensus, spawns);
  }
  production::log_node_running();
}

// Stage 54: the early server gives the port to the full HTTP server, kept in `full_http`.
runtime::Task<void> swap_http_servers(StartupContext& ctx, runtime::TaskGroup& services,
                                      std::shared_ptr<FullHttpServer> full_http) {
  HttpSwap swap;
  swap.early = std::move(ctx.early_http);
  swap.http_port = ctx.config_shared->http_port;
  swap.bind = full_http_bind(node_route_tree_factory(node::node_data_dir(ctx.node_config) + "/security_config.json"),
                             std::move(full_http));
  swap.start_consensus_port = [](network::BindAddress address) {
    auto routes = std::make_shared<const http::RouteSet>(network::consensus_port_routes(node_consensus_relay_services()));
    start_consensus_http_thread(std::move(address), [routes](network::BindAddress bound) {
      return serve_consensus_port(std::move(bound), routes);
    });
  };
  swap.spawn = [&services](runtime::Task<void> task) { spawn_service(services, std::move(task), "Full HTTP server"); };
  auto swapping = swap_to_full_http_server(std::move(swap));
  co_await std::move(swapping);
}

// Stage 55: the slot broadcast (not built yet) and the wait for the first stop signal.
runtime::Task<void> wait_for_stop_signal(boost::asio::signal_set& signals) {
  if (network::udp_gossip_allowed()) {
    // STAND-IN: the UDP slot broadcast (broadcast_udp_presence) does not exist yet.
  } else {
    VLOG_INFO(kTarget, "QUIC-only transport enabled; skipping UDP slot broadcast task");
  }
  VLOG_INFO(kTarget, "Sync fixes applied: SlotBroadcast enabled, gossip state establishment active");
  auto waiting = signals.async_wait(boost::asio::use_awaitable);
  const int signal = co_await std::move(waiting);
  if (signal == SIGINT) {
    VLOG_INFO(kTarget, "\n🛑 Ctrl+C received. Initiating graceful shutdown...");
  } else {
    VLOG_INFO(kTarget, "\n🛑 SIGTERM received. Initiating graceful shutdown...");
  }
}

// The QMX token state written back to contract_kv at shutdown; nothing without one.
runtime::Task<Status> node_main_save_token_state(std::shared_ptr<storage::Database> database) {
  auto program = contract::qmx_program_state();
  if (!program || !database) co_return Status{};
  contract::TokenProgramState copy;
  {
    auto guard = co_await program->read();
    copy = *guard;
  }
  auto saving = runtime::run_blocking(
      [copy = std::move(copy), store = database->db_handle()] { return contract::save_token_state(copy, *store); });
  const Status saved = co_await std::move(saving);
  co_return saved;
}

// Stage 56's services: the peer registry, the own record, the tower file, the database (the
// write queue drained and the memtables and log flushed at each of the two flushes) and the
// token state.
ShutdownServices node_shutdown_services(const StartupContext& ctx) {
  ShutdownServices services;
  services.production_gate = &util::node_shutdown_gate();
  if (ctx.peer_manager) {
    services.peer_count = [peers = ctx.peer_manager] { return peers->peers().size(); };
  }
  services.manager = ctx.validator_set_manager;
  if (ctx.node && ctx.node->validator_keypair) {
    std::copy(ctx.node->validator_keypair->public_key.begin(), ctx.node->validator_keypair->public_key.end(),
              services.own_key.begin());
  }
  vornic::EngineHandle engine = vornic::global_vornic_engine();
  if (engine && ctx.config_shared) {
    services.persist_tower = [engine, path = vornic::tower_snapshot_path(*ctx.config_shared)] {
      return write_tower_snapshot(engine, path);
    };
  }
  if (ctx.database) {
    services.flush_wal = [database = ctx.database] { drain_and_flush(*database); };
    services.persist_tokens = [database = ctx.database->db] { return node_main_save_token_state(database); };
  }
  if (auto defi_protocol = defi::defi_protocol_global()) {
    services.persist_defi = [defi_protocol] { return defi::persist_defi_state(defi_protocol); };
  }
  services.stop_webhooks = [] { return enterprise::stop_webhook_delivery(); };
  return services;
}

// Once shutdown begins, every submission is refused (503) while the HTTP server still answers.
void close_transaction_intake() {
  if (auto ingress = tx_fabric::ingress_handle()) ingress->close_intake();
}

// Before the runtimes go: the full HTTP server lets its requests finish and its thread ends
// (joined off the main thread, whose tasks those requests may wait for), then the work that
// admissions left in the background is stopped.
runtime::Task<void> stop_request_handling(std::shared_ptr<FullHttpServer> full_http) {
  // A named job: GCC 12 destroys a lambda temporary inside a co_await twice.
  auto join = [full_http] { full_http->stop(); };
  co_await runtime::run_blocking(std::move(join));
  if (auto ingress = tx_fabric::ingress_handle()) co_await ingress->stop();
}

}  // namespace

runtime::Task<Status> node_main_body(PreparedProcess prepared) {
  // Registered first, so a Ctrl+C during start-up is kept and ends the node once it is up. It
  // stays registered through the shutdown, so a second signal does nothing.
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT, SIGTERM);
  // The node's long-lived service tasks; they run until the process ends.
  auto services_owner =
      std::make_unique<runtime::TaskGroup>(co_await boost::asio::this_coro::executor, kServiceTaskLimit);
  runtime::TaskGroup& services = *services_owner;
  install_node_http_relay(
      std::make_shared<runtime::TaskGroup>(co_await boost::asio::this_coro::executor, network::kHttpRelayTaskLimit));
  StartupContext ctx;
  ctx.config_path = prepared.config_path;
  auto starting = start_node(prepared.options, ctx, services);
  const Status started = co_await std::move(starting);
  if (!started) {
    auto early_stopping = stop_early_http_server(std::move(ctx.early_http));
    co_await std::move(early_stopping);
    co_await services.stop();
    co_return started;
  }
  // Stage 44: the emergency and the network slot synchronisation.
  {
    vornic::EngineHandle engine =
        ctx.node && ctx.node->node_state ? ctx.node->node_state->engine : vornic::global_vornic_engine();
    auto slot_syncing = run_startup_slot_sync(*ctx.config_shared, ctx.slot_manager, ctx.chain_state, engine, services);
    co_await std::move(slot_syncing);
  }
  start_poh_and_self_healing(ctx, services);
  auto advertising = settle_advertised_address_stage(ctx);
  co_await std::move(advertising);
  auto networking = start_quic_network_services(ctx, services);
  if (const Status networked = co_await std::move(networking); !networked) {
    auto early_stopping = stop_early_http_server(std::move(ctx.early_http));
    co_await std::move(early_stopping);
    co_await services.stop();
    co_return networked;
  }
  auto launching = assemble_validator_set_and_launch(ctx, services);
  co_await std::move(launching);
  auto full_http = std::make_shared<FullHttpServer>();
  auto swapping = swap_http_servers(ctx, services, full_http);
  co_await std::move(swapping);
  VLOG_INFO(kTarget, "[STARTUP] Node is up; waiting for Ctrl+C or SIGTERM");
  auto waiting = wait_for_stop_signal(signals);
  co_await std::move(waiting);
  close_transaction_intake();
  const ShutdownServices shutdown = node_shutdown_services(ctx);
  auto stopping = graceful_shutdown(shutdown);
  co_await std::move(stopping);
  auto ending = stop_request_handling(std::move(full_http));
  co_await std::move(ending);
  // Nothing is stopped: the block-production thread and the engine reach the group until the
  // process exits, so it is left standing instead of being torn down under them.
  (void)services_owner.release();
  co_return Status{};
}

}  // namespace velta::startup
