#pragma once
// GET /blockchain/status: chain position, network view and this node's role in one document.
// Every lock gets a time-out (5 s; the peer snapshot cache 200 ms) and, when it expires, one
// immediate second try; what still fails keeps its cached or start value and is named in
// node.status_warnings, in stage order. Always 200.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/status_sources.hpp"
#include "genesis/validator_set.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

inline constexpr const char* kProductionApisLogTarget = "velta_blockchain::production_apis";
inline constexpr std::uint64_t kStatusTotalSupply = 999'999'999'000'000'000ULL;

// The leader of a slot as the leader selection decides it.
struct LeaderDecision {
  std::optional<std::string> leader;  // base58
  std::string strategy;               // "PublishedSchedule", "Single", ...
  std::uint64_t eligible = 0;
  std::optional<std::uint64_t> designated_index;
  std::optional<std::uint64_t> my_index;
  bool is_leader = false;
};
using LeaderSelector =
    std::function<LeaderDecision(std::uint64_t slot, const std::vector<genesis::ValidatorInfo>& validators)>;
// Installs the leader selection the status reports; the first installation wins. Without
// one the leader fields keep their start values.
bool set_status_leader_selector(LeaderSelector selector);

struct StatusTimeouts {
  runtime::Duration lock = std::chrono::seconds(5);
  runtime::Duration peer_snapshot = std::chrono::milliseconds(200);
};

runtime::Task<std::string> build_node_status_document(const StatusSources& sources, const StatusTimeouts& timeouts);
http::Handler node_status_handler(StatusSources sources);

}  // namespace velta::api
