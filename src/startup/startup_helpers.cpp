#include "startup/startup_helpers.hpp"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "node/config.hpp"
#include "node/config_cache.hpp"
#include "node/data_dir.hpp"
#include "storage/storage_paths.hpp"
#include "sync/slot_clock.hpp"
#include "sync/slot_manager.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/env.hpp"

namespace velta::startup {
namespace {

// Optional sign, then digits only; nothing on any other text or overflow.
std::optional<std::int64_t> helpers_parse_signed(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || (text.front() == '-' && text.size() == 1)) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::uint64_t helpers_positive_count(const std::optional<std::string>& text, std::optional<std::uint64_t> configured,
                                     std::uint64_t fallback) {
  if (text) {
    if (auto parsed = util::parse_unsigned_u64(*text)) return *parsed == 0 ? 1 : *parsed;
  }
  return configured.value_or(fallback);
}

const node::MempoolConfig* helpers_configured_mempool() {
  const auto& mempool = node::config_or_default().mempool;
  return mempool ? &*mempool : nullptr;
}

}  // namespace

std::optional<std::uint16_t> mapped_external_port(const std::vector<RouterMapping>& mappings, std::string_view label) {
  for (const auto& mapping : mappings) {
    if (util::equals_ignore_ascii_case(mapping.label, label)) return mapping.external_port;
  }
  return std::nullopt;
}

std::size_t prune_fabric_receipts(tx_fabric::TxFabric& fabric, std::uint64_t current_slot, std::uint64_t retention) {
  return fabric.receipts.receipt_prune(current_slot, retention);
}

bool take_startup_slot_seed_window() { return sync::startup_window_open().exchange(false); }

std::pair<bool, std::uint64_t> genesis_time_secs() {
  const auto micros = sync::genesis_time_us();
  return {micros.has_value(), micros.value_or(0) / 1'000'000};
}

storage::StoragePaths storage_paths_of(const node::NodeConfig& config) {
  storage::StoragePaths paths;
  paths.data_dir = config.data_dir;
  paths.node_id = config.node_id;
  paths.database_path = config.database_path;
  paths.ledger_path = config.ledger_path;
  paths.snapshot_path = config.snapshot_path;
  paths.backup_path = config.backup_path;
  paths.checkpoint_path = config.checkpoint_path;
  return paths;
}

std::string slot_state_path(const node::NodeConfig& config) {
  return (std::filesystem::path(node::node_data_dir(config)) / "slot_state.txt").string();
}

std::shared_ptr<sync::SlotManager> open_slot_manager(const node::NodeConfig& config, std::uint64_t ticks_per_slot) {
  return std::make_shared<sync::SlotManager>(slot_state_path(config), ticks_per_slot);
}

std::uint64_t mempool_max_size_from(const std::optional<std::string>& text, std::optional<std::uint64_t> configured) {
  return helpers_positive_count(text, configured, kDefaultMempoolMaxSize);
}

std::int64_t mempool_ttl_secs_from(const std::optional<std::string>& text, std::optional<std::int64_t> configured) {
  if (text) {
    if (auto parsed = helpers_parse_signed(*text)) return std::max(*parsed, kMinMempoolTtlSecs);
  }
  return configured.value_or(kDefaultMempoolTtlSecs);
}

std::uint64_t mempool_per_account_limit_from(const std::optional<std::string>& text,
                                             std::optional<std::uint64_t> configured) {
  return helpers_positive_count(text, configured, kDefaultMempoolPerAccountLimit);
}

std::uint64_t mempool_max_size() {
  static const std::uint64_t value = [] {
    const auto* configured = helpers_configured_mempool();
    return mempool_max_size_from(util::env_text("MEMPOOL_MAX_SIZE"),
                                 configured ? configured->max_size : std::nullopt);
  }();
  return value;
}

std::int64_t mempool_ttl_secs() {
  static const std::int64_t value = [] {
    const auto* configured = helpers_configured_mempool();
    return mempool_ttl_secs_from(util::env_text("MEMPOOL_TTL_SECS"), configured ? configured->ttl_secs : std::nullopt);
  }();
  return value;
}

std::uint64_t mempool_per_account_limit() {
  static const std::uint64_t value = [] {
    const auto* configured = helpers_configured_mempool();
    return mempool_per_account_limit_from(util::env_text("MEMPOOL_PER_ACCOUNT_LIMIT"),
                                          configured ? configured->per_account_limit : std::nullopt);
  }();
  return value;
}

}  // namespace velta::startup
