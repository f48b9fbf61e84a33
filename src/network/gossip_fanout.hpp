#pragma once
// How a broadcast picks its peers: the fan-out size, the transports of each message kind, the
// validator filter with the stake order, and the configured bootstrap addresses of votes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/gossip_network.hpp"
#include "runtime/task.hpp"

namespace velta::node {
struct BootstrapNode;
}

namespace velta::network {

inline constexpr std::size_t kMaxGossipFanout = 64;
inline constexpr const char* kFanoutFilterThrottleKey = "consensus_fanout_filter";
inline constexpr std::chrono::seconds kFanoutFilterThrottleWindow{15};

// Peers to send to out of `candidates`: VELTA_GOSSIP_FANOUT when it holds a positive count
// (capped at the candidates), else all of fewer than 9, else 2*ceil(sqrt(n)) between 8 and 64.
std::size_t gossip_fanout_size(std::size_t candidates);

struct TransportChoice {
  bool use_udp = false;
  bool use_quic = false;
  bool udp_fallback_ok = false;  // a failed QUIC send may go out as a datagram
};

// The transports of `kind` given whether any QUIC target was collected and the UDP switch.
TransportChoice select_transports(std::size_t kind, bool quic_targets_empty, bool udp_allowed);

// Effective stake by node id (base58 of the validator key) from the directory; empty while no
// directory is installed.
using StakeMap = std::unordered_map<std::string, std::uint64_t>;
runtime::Task<StakeMap> build_stake_map(const GossipStakeView& view);

class TargetStakes {
 public:
  TargetStakes(StakeMap map, const GossipStakeView& view) : map_(std::move(map)), view_(view) {}
  // The directory's stake, else the static table's raw stake, else none.
  std::optional<std::uint64_t> of(const std::string& node_id) const;
  bool filtering() const { return !map_.empty(); }

 private:
  StakeMap map_;
  const GossipStakeView& view_;
};

// Keeps staked QUIC targets and staked or "bootstrap_" UDP targets, in order, while the
// directory lists validators; drops are logged through the throttle.
void filter_fanout_targets(std::vector<QuicTarget>& quic, std::vector<UdpTarget>& udp, const TargetStakes& stakes,
                           std::string_view kind_name);
// Highest stake first (stable; none counts as 0), or a uniform shuffle for parity shreds.
void order_fanout_targets(std::vector<QuicTarget>& quic, std::vector<UdpTarget>& udp, const TargetStakes& stakes,
                          bool shuffle);

// Appends ("bootstrap_{ip}_{port}", address) for each configured bootstrap node's UDP address
// that parses and that no UDP target has yet.
void add_bootstrap_vote_targets(std::vector<UdpTarget>& udp, const std::vector<node::BootstrapNode>& bootstrap);

}  // namespace velta::network
