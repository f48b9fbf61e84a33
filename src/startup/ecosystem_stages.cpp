#include "startup/ecosystem_stages.hpp"

#include <algorithm>
#include <filesystem>

#include "crypto/keypair_file.hpp"
#include "faucet/faucet_state.hpp"
#include "netparams/network.hpp"
#include "node/assembly/innovations.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "startup/config_readers.hpp"
#include "security/security_hardening.hpp"
#include "storage/database.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/schema.hpp"
#include "tx_fabric/speculation.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"

namespace velta::startup {

namespace {
constexpr std::string_view kEcosystemTarget = "velta_blockchain";
}  // namespace

runtime::Task<void> start_production_hardening(std::string data_dir, const security::PreflightProbes& probes,
                                               runtime::TaskGroup& services) {
  security::HardeningConfig config = production_hardening_defaults();
  config.data_dir = std::move(data_dir);
  auto hardening = security::init_production_hardening(std::move(config));
  auto preflight = runtime::run_blocking([&] { return security::run_preflight_checks(*hardening, probes); });
  const security::PreflightReport report = co_await std::move(preflight);
  bool all_passed = true;
  for (const security::PreflightCheck& check : report.checks) {
    if (check.passed) {
      VLOG_INFO(kEcosystemTarget, "  [PREFLIGHT] {} — {}", check.name, check.message);
    } else {
      all_passed = false;
      VLOG_WARN(kEcosystemTarget, "  [PREFLIGHT] {} — {} ({})", check.name, check.message,
                storage::check_severity_name(check.severity));
    }
  }
  if (!all_passed) VLOG_WARN(kEcosystemTarget, "⚠️ Some preflight checks did not pass — review warnings above");
  security::spawn_resource_monitor(hardening, services);
  security::install_signal_handlers(hardening, services);
  VLOG_INFO(kEcosystemTarget, "🏭 Production hardening: ACTIVE (preflight={}, resource_monitor=✓, signals=✓)",
            all_passed ? "PASS" : "WARN");
  security::init_security_hardening();
  VLOG_INFO(kEcosystemTarget, "🔒 Security hardening: ACTIVE (peer_reputation=✓, rate_limiting=✓, audit=✓)");
}

void start_innovation_suite_stage(node::InnovationCells& cells, std::size_t cpus, const std::string& node_id,
                                  const std::string& node_pubkey_b58) {
  const node::InnovationConfig config = node::InnovationConfig::defaults(cpus);
  VLOG_INFO(kEcosystemTarget, "[INNOVATIONS] Initializing Velta v2 Innovation Suite...");
  if (auto router = node::spillway_router(cells, config.spillway)) {
    VLOG_INFO(kEcosystemTarget, "  [SPILLWAY] Latency-aware mesh block propagation initialized");
    VLOG_INFO(kEcosystemTarget, "     Fanout: {}, Parallel streams: {}", (*router)->settings.fanout,
              (*router)->settings.streams);
  } else {
    VLOG_WARN(kEcosystemTarget, "  [SPILLWAY] Failed to initialize: {} (already initialized?)", router.error());
  }
  if (auto affinity = node::make_affinity_router(cells, node_id, config.affinity)) {
    VLOG_INFO(kEcosystemTarget, "  [AFFINITY] Smart account-based transaction routing initialized");
  } else {
    VLOG_WARN(kEcosystemTarget, "  [AFFINITY] Failed to initialize: {}", affinity.error());
  }
  Hash32 key{};
  if (auto decoded = util::base58_decode(node_pubkey_b58)) {
    std::copy_n(decoded->begin(), std::min<std::size_t>(decoded->size(), key.size()), key.begin());
  }
  if (auto anchor = node::make_temporal_anchor(cells, key, config.temporal)) {
    VLOG_INFO(kEcosystemTarget, "  [TEMPORAL] Distributed VDF time verification initialized");
  } else {
    VLOG_WARN(kEcosystemTarget, "  [TEMPORAL] Failed to initialize: {}", anchor.error());
  }
  if (auto lumet = node::make_lumet_pipeline(cells, config.lumet)) {
    VLOG_INFO(kEcosystemTarget, "  [LUMET] Non-consensus planner initialized; block execution remains sequential");
    VLOG_INFO(kEcosystemTarget, "     {} execution threads, wavefront size: {}, {} lock shards, adaptive=ON",
              (*lumet)->config.threads, (*lumet)->max_wavefront_size(), (*lumet)->config.lock_shards);
  } else {
    VLOG_WARN(kEcosystemTarget, "  [LUMET] Failed to initialize: {}", lumet.error());
  }
  tx_fabric::init_speculative_engine(std::make_shared<tx_fabric::SpeculativeEngine>(true));
  VLOG_INFO(kEcosystemTarget, "     ⚡ Optimistic concurrency: TXs execute on arrival, validate at seal");
  // The shred manager and the Spillway streaming layer come with block propagation.
  VLOG_INFO(kEcosystemTarget, "🚀 [INNOVATIONS] Velta v2 Innovation Suite initialization complete!");
  VLOG_INFO(kEcosystemTarget, "[STARTUP STAGE] INNOVATIONS_INITIALIZED");
}

std::optional<crypto::KeyPair> read_treasury_keypair(const std::string& key_file) {
  auto loaded = crypto::load_keypair_file_io(key_file);
  if (!loaded) {
    if (loaded.error().kind == crypto::KeyFileError::Kind::Io) {
      VLOG_INFO(kEcosystemTarget, "[STARTUP] genesis_keypair.json not found ({}); faucet uses local-only path",
                loaded.error().message);
    } else {
      VLOG_WARN(kEcosystemTarget, "[STARTUP] genesis_keypair.json: {}; faucet uses local-only path",
                loaded.error().message);
    }
    return std::nullopt;
  }
  return std::move(*loaded);
}

void report_treasury_balance(const std::string& treasury, const storage::Database* database) {
  if (netparams::is_development_key(treasury)) {
    VLOG_WARN(kEcosystemTarget,
              "[STARTUP] Faucet treasury {} uses a publicly known development key: use it only on a local "
              "development network",
              treasury);
  }
  if (database == nullptr) return;
  const storage::ColumnFamily accounts = database->db().cf(storage::ACCOUNTS_CF);
  if (accounts == nullptr) return;
  // Coins are never written here: only blocks move them, so every node agrees on them.
  const auto record = storage::decode_account_value(storage::read_cf_value(accounts, *database, treasury));
  if (record && record->balance != 0) {
    VLOG_INFO(kEcosystemTarget, "[STARTUP] Faucet treasury {} already has {} tessel", treasury,
              u128_to_string(record->balance));
  } else {
    VLOG_WARN(kEcosystemTarget,
              "[STARTUP] Faucet treasury {} holds no funds; the faucet cannot dispense until the account is funded",
              treasury);
  }
}

void start_faucet_with_treasury(const std::string& key_file, const storage::Database* database) {
  faucet::create_faucet_state(faucet::kDefaultDripAmount, faucet::kDefaultCooldownSecs, faucet::kDefaultDailyLimit,
                              true);
  const std::optional<crypto::KeyPair> keypair = read_treasury_keypair(key_file);
  if (!keypair) return;
  faucet::register_treasury_keypair(crypto::serialize_keypair(*keypair));
  report_treasury_balance(util::base58_encode(keypair->public_key), database);
}

}  // namespace velta::startup
