#pragma once
// The follower's pull of a header-only proposal's full body: a task the auto-vote starts and
// never waits for. It asks the extra HTTP peers for the body (by hash, else by slot), imports
// it with its missing ancestors and, once it connects to the local canonical chain, runs the
// vote decision for it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr int MULTI_NODE_PULL_ATTEMPTS = 10;
inline constexpr auto MULTI_NODE_PULL_PAUSE = std::chrono::milliseconds(400);

// What the task reaches; empty members use the process's own.
struct MultiNodePullServices {
  std::function<EngineHandle()> engine;  // global_vornic_engine
  std::function<runtime::Task<void>(VornicBft&, std::string, std::uint64_t)> vote_decision;
};

// Up to 10 attempts, 400 ms apart, over the peers of VELTA_SYNC_HTTP_EXTRA_PEERS (read once):
// each peer is asked by hash, and on failure by slot (slot, slot + 1); the first block with the
// hash and a body (transactions or a state root) ends the search and is imported with its
// ancestors (the BFT read lock only around each import). A connected import is followed by the
// vote decision under the BFT read lock. No import ends in the "exhausted" warning.
runtime::Task<void> multi_node_vote_body_pull(std::string hash, std::uint64_t slot,
                                              MultiNodePullServices services = {});

}  // namespace velta::vornic
