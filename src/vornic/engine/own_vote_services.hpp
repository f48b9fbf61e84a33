#pragma once
// What the node's own-vote paths ask of the rest of the node, in one replaceable set: whether
// this runtime may vote, the gossip send of a vote, and the deterministic verification of a
// proposal's exact body on top of the local chain. Start-up (and tests) install them; every
// member left empty takes the process default named beside it.
#include <functional>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/vote_tasks.hpp"

namespace velta::vornic {

// Lightweight validation and deterministic execution of a block on the local chain.
using LiveVoteVerifier = std::function<runtime::Task<Status>(blockchain::Block)>;

// The running node installs `broadcast` (the gossip vote send) and `verify_block` at start-up;
// tests install their own.
struct OwnVoteServices {
  std::function<bool()> vote_gate;  // empty: consensus::vote_gate_open()
  VoteBroadcast broadcast;          // empty: the process has no gossip network; nothing is sent
  LiveVoteVerifier verify_block;    // empty: no executor registered; bodies are not re-verified
};

// Replaces the installed set (thread-safe); returns the set it replaced.
OwnVoteServices set_own_vote_services(OwnVoteServices services);

// May this runtime vote (node_may_vote, vote_gate_open)?
bool own_vote_gate_open();
// The gossip network's vote send; empty while there is no gossip network.
VoteBroadcast own_vote_broadcast();
// The registered body verifier; empty while none is registered.
LiveVoteVerifier live_vote_verifier();

}  // namespace velta::vornic
