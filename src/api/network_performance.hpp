#pragma once
// Throughput and capacity reports from the API snapshot: GET /network/performance (chain
// throughput, block capacity, peer connectivity, resource figures), GET /performance/stats
// (the node's throughput dashboard) and GET /network/stats (peer counts and fixed network
// facts). None takes the chain lock.
#include <cstdint>
#include <optional>
#include <span>

#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

// Blocks each throughput window takes at most.
inline constexpr std::uint64_t kThroughputWindowBlocks = 128;

struct ThroughputWindow {
  std::uint64_t transactions = 0;
  double per_second = 0.0;
  std::uint64_t blocks = 0;
};

// The newest `max_blocks` summaries (oldest first in `summaries`) at or below `ceiling` when
// one is given: their transactions, their rate over the slots they span and their count.
// max_blocks 0 and slot_ms 0 count as 1.
ThroughputWindow throughput_window(std::span<const ApiBlockSummary> summaries, std::optional<std::uint64_t> ceiling,
                                   std::uint64_t max_blocks, std::uint64_t slot_ms);

// SLOT_MS (default 400) and VELTA_MAX_TXS_PER_BLOCK_SOFT (default 256): an unsigned decimal
// with an optional '+', read at every call; unset, malformed or 0 give the default.
std::uint64_t api_slot_ms();
std::uint64_t soft_tx_cap();

// The last published adaptive cap held to the soft cap, or a fresh adaptive computation while
// none has been published.
std::uint64_t active_tx_cap(const NetworkReportSources& sources);

http::Response network_performance_report(const NetworkReportSources& sources);
http::Response performance_stats_report(const NetworkReportSources& sources);
http::Response network_stats_report(const NetworkReportSources& sources);

http::Handler network_performance_handler(NetworkReportSources sources);
http::Handler performance_stats_handler(NetworkReportSources sources);
http::Handler network_stats_handler(NetworkReportSources sources);

}  // namespace velta::api
