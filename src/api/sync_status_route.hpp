#pragma once
// GET /api/sync_status: the sync code's peer status check, bounded as a whole to 5 s; past the
// bound the check is dropped where it stands and a small time-out document answers (200).
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/chain_sources.hpp"
#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

inline constexpr auto kSyncStatusBound = std::chrono::seconds(5);
// The lone-node check's wait for the chain's read lock.
inline constexpr auto kLoneSyncChainWait = std::chrono::seconds(5);

runtime::Task<http::Response> handle_sync_status(const NetworkReportSources& sources);
http::Handler sync_status_handler(NetworkReportSources sources);

// The sync monitor's last status-check counts and their age (all ones while never recorded).
struct PeerStatusCountsReading {
  std::uint64_t candidates = 0;
  std::uint64_t responses = 0;
  std::uint64_t age_secs = std::numeric_limits<std::uint64_t>::max();
};

// The sync trust record while nothing keeps it: inactive, mode "none".
nlohmann::json inactive_trust_mode();

// Stand-in for the peer status check until sync peers are probed: the answer of a node without
// peers. The local tip is the newest in-memory block's slot and the chain height (the cached
// figures when the chain lock stays busy for 5 s); the peer figures equal the local ones, both
// distances are 0, the node is synced. It records nothing.
SyncStatusCheck lone_node_sync_check(ChainSources chain, std::function<PeerStatusCountsReading()> counts);

}  // namespace velta::api
