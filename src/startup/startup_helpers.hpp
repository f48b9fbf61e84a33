#pragma once
// Small process-wide helpers of the start-up sequence: the router mapping lookup, the receipt
// pruning of the transaction fabric, the start-up slot-seeding window, the genesis time in seconds, the slot manager's opening and the
// mempool limits fixed once per process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage_paths.hpp"
#include "tx_fabric/batch_admission_pool.hpp"
#include "util/bytes.hpp"

namespace velta::node {
struct NodeConfig;
}
namespace velta::sync {
class SlotManager;
}
namespace velta::tx_fabric {
class TxFabric;
}

namespace velta::startup {

// One port a router mapped: its label ("QUIC_UDP", "GOSSIP_UDP", "HTTP_TCP") and external port.
struct RouterMapping {
  std::string label;
  std::uint16_t external_port = 0;
};
inline constexpr std::string_view kQuicMappingLabel = "QUIC_UDP";
inline constexpr std::string_view kGossipMappingLabel = "GOSSIP_UDP";
inline constexpr std::string_view kHttpMappingLabel = "HTTP_TCP";

// The external port of the first mapping whose label equals `label` ignoring ASCII case.
std::optional<std::uint16_t> mapped_external_port(const std::vector<RouterMapping>& mappings, std::string_view label);

// Removes the fabric's finished receipts recorded below `current_slot - retention` (0 when
// the retention exceeds the slot); the count removed.
std::size_t prune_fabric_receipts(tx_fabric::TxFabric& fabric, std::uint64_t current_slot, std::uint64_t retention);

using tx_fabric::batch_admission_thread_name;

// Closes the start-up slot-seeding window (open from process start) and returns whether it
// was still open.
bool take_startup_slot_seed_window();

// The genesis time's found flag and whole seconds (the slot clock's genesis time reader).
std::pair<bool, std::uint64_t> genesis_time_secs();

// "{data dir}/slot_state.txt" of the configuration.
std::string slot_state_path(const node::NodeConfig& config);

// The path settings storage takes, from the configuration.
storage::StoragePaths storage_paths_of(const node::NodeConfig& config);
// The slot manager over slot_state_path with `ticks_per_slot`.
std::shared_ptr<sync::SlotManager> open_slot_manager(const node::NodeConfig& config, std::uint64_t ticks_per_slot);

// The mempool limits. Each *_from is the rule over the variable's text and the configured
// value; the accessors apply it to the environment and the loaded configuration on first use
// and keep the result for the life of the process.
//   size, per-account: optional "+" and digits, 0 counting as 1; else configured, else default
//   time-to-live: optional sign and digits, raised to at least 30; else configured, else 300
inline constexpr std::uint64_t kDefaultMempoolMaxSize = 1'000'000;
inline constexpr std::int64_t kDefaultMempoolTtlSecs = 300;
inline constexpr std::int64_t kMinMempoolTtlSecs = 30;
inline constexpr std::uint64_t kDefaultMempoolPerAccountLimit = 50'000;

std::uint64_t mempool_max_size_from(const std::optional<std::string>& text, std::optional<std::uint64_t> configured);
std::int64_t mempool_ttl_secs_from(const std::optional<std::string>& text, std::optional<std::int64_t> configured);
std::uint64_t mempool_per_account_limit_from(const std::optional<std::string>& text,
                                             std::optional<std::uint64_t> configured);

std::uint64_t mempool_max_size();
std::int64_t mempool_ttl_secs();
std::uint64_t mempool_per_account_limit();

}  // namespace velta::startup
