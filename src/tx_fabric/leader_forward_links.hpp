#pragma once
// The running node's links of the leader-forward engine: the QUIC connection registry of the
// gossip network for the per-leader sends, the FBT1 encoder, the ingress's HTTP relay and the
// fabric's pending set.
#include "tx_fabric/leader_forward.hpp"

namespace velta::tx_fabric {

LeaderForwardLinks process_leader_forward_links();

}  // namespace velta::tx_fabric
