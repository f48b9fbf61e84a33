#pragma once
// The settings record a consensus manager is built with. The finality tracker keeps a copy;
// no operation reads the values today.

namespace velta::consensus {

struct ConsensusManagerConfig {
  double supermajority_fraction = 0.67;
  unsigned max_lockout_confirmations = 32;
  unsigned max_fork_depth = 64;
  unsigned min_confirmations = 1;
  unsigned vote_window_ms = 500;
};

}  // namespace velta::consensus
