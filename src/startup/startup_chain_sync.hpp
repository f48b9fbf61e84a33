#pragma once
// Start-up's slot and chain alignment with the network: the emergency and network slot
// synchronisation before the proof-of-history ticker, and the chain sync with peers, the HTTP
// slot alignment and the final height read before block production.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "node/config.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::runtime {
class TaskGroup;
}
namespace velta::network {
class PeerManager;
}
namespace velta::sync {
class SlotManager;
}

namespace velta::startup {

inline constexpr auto kStartupPeerWait = std::chrono::seconds(15);
inline constexpr auto kStartupPeerPoll = std::chrono::milliseconds(500);
inline constexpr auto kStartupTipLockWait = std::chrono::seconds(5);
inline constexpr auto kStartupChainSyncBound = std::chrono::seconds(60);
inline constexpr int kStartupChainSyncAttempts = 3;
inline constexpr auto kNetworkSlotSyncBound = std::chrono::seconds(5);
inline constexpr auto kNetworkSlotQueryBound = std::chrono::seconds(2);
inline constexpr std::size_t kNetworkSlotPeers = 5;

// The emergency slot sync (unless VELTA_SKIP_EMERGENCY_SYNC), then the network slot sync under
// its 20 s bound (unless VELTA_SKIP_STARTUP_SLOT_SYNC); never fails.
runtime::Task<void> run_startup_slot_sync(const node::NodeConfig& config, std::shared_ptr<sync::SlotManager> manager,
                                          std::shared_ptr<blockchain::ChainLock> chain, vornic::EngineHandle engine,
                                          runtime::TaskGroup& tasks);

// What the chain sync with peers reaches.
struct StartupChainSyncDeps {
  std::function<std::size_t()> connected_peers;
  // (tip slot, height) of the last block under the chain lock waited at most 5 s; none on time-out.
  std::function<runtime::Task<std::optional<std::pair<std::uint64_t, std::uint64_t>>>()> local_tip;
  std::function<runtime::Task<Result<std::uint64_t>>()> peer_tip_slot;
  std::function<runtime::Task<std::optional<std::uint64_t>>()> bootstrap_tip_slot;
  std::function<runtime::Task<Result<std::uint64_t>>(std::uint64_t from, std::uint64_t to)> block_sync_driver;
};
// The wait for a first connected peer, then up to three attempts to reach the network's tip;
// true when an attempt ended synchronised.
runtime::Task<bool> startup_chain_sync(const StartupChainSyncDeps& deps);

// The node's own HTTP addresses are skipped; a bootstrap node's HTTP port is its own (1024 or
// more) else the one its QUIC port maps to.
std::vector<std::string> bootstrap_http_addresses(const node::NodeConfig& config);

// "http://{address}/slot" unless the address names its scheme; trailing "/" dropped.
std::string network_slot_url(std::string_view address);
// The upper median of the answers; none when empty.
std::optional<std::uint64_t> network_slot_median(std::vector<std::uint64_t> answers);

// The node's chain sync with peers, HTTP slot alignment (5 s bound) and final height read.
runtime::Task<std::uint64_t> run_startup_chain_sync(const node::NodeConfig& config,
                                                    std::shared_ptr<network::PeerManager> peers,
                                                    std::shared_ptr<sync::SlotManager> manager,
                                                    std::shared_ptr<blockchain::ChainLock> chain);

}  // namespace velta::startup
