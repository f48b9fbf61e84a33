#pragma once
// The rejoin guard: every few seconds it asks each staked validator peer over HTTP for its tip
// and finalized checkpoint, groups the answers by exact (slot, hash) and publishes the
// strongest tip, the strongest finality, every observed tip and the maxima for the production
// gates. It only observes. Also the peer polling it shares with the finalization catch-up:
// the consensus-eligible stake map, the poll list and the observation probe.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/task.hpp"

namespace velta::node {
struct NodeConfig;
}
namespace velta::network {
class PeerManager;
class PeerInfo;
}  // namespace velta::network

namespace velta::startup {

using StakeMap = std::map<std::string, std::uint64_t>;

// The directory's eligible stakes, then the configuration's (validator_discovery's
// bootstrap_validators by "id", the top-level bootstrap_validators by "pubkey") where the
// directory has no entry.
StakeMap consensus_eligible_stake_map(const std::vector<std::pair<std::string, std::uint64_t>>& directory,
                                      const node::NodeConfig& config);
// The same over the published validator snapshot and the loaded configuration.
StakeMap consensus_eligible_stake_map();

// The base URL of a peer's HTTP server ("http://ip:port"), or nothing.
std::optional<std::string> peer_http_base_url(const network::PeerInfo& peer);

struct PeerPollTarget {
  std::string identity;
  std::string base;
  std::uint64_t stake = 0;
  bool operator==(const PeerPollTarget&) const = default;
};
// One entry per distinct base address, sorted by it; with a non-empty stake map only the
// peers it names with a stake above 0.
std::vector<PeerPollTarget> build_peer_poll_list(const std::vector<network::PeerInfo>& peers, const StakeMap& stakes);

// The peer's reply from http://{host}/slot, else the curl probe of /slot, /health and
// /api/chain_info; nothing when all fail.
runtime::Task<std::optional<nlohmann::json>> probe_peer_observation(std::string base);

// One reply's contribution (a reply is counted whether or not it makes a report).
struct RejoinReply {
  nlohmann::json const* body = nullptr;
  std::uint64_t stake = 0;
};

struct RejoinTipGroup {
  std::string hash;
  std::uint64_t slot = 0;
  std::uint64_t finalized_slot = 0;
  std::uint64_t height = 0;
  std::uint64_t stake = 0;
  std::uint32_t count = 0;
};
struct RejoinFinalityGroup {
  std::string hash;
  std::uint64_t slot = 0;
  std::uint64_t stake = 0;
  std::uint32_t count = 0;
};

// What one cycle found over its replies.
struct RejoinSummary {
  std::uint32_t responses = 0;
  std::uint64_t responding_stake = 0;
  std::uint64_t max_height = 0;
  std::uint64_t max_slot = 0;
  std::uint64_t max_finalized = 0;
  std::vector<RejoinTipGroup> tips;
  std::optional<RejoinTipGroup> best_tip;
  std::optional<RejoinFinalityGroup> best_finality;
};
RejoinSummary summarize_rejoin_replies(const std::vector<RejoinReply>& replies);

// Stores the summary in the process-wide records with `now` as the observation time.
void publish_rejoin_summary(const RejoinSummary& summary, std::uint64_t now);

// One cycle over the process's stake map and peer registry; nothing published without replies.
runtime::Task<void> rejoin_guard_cycle();

}  // namespace velta::startup
