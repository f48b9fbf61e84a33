#pragma once
// GET /network/diagnostics: why peers do or do not count as connected. Four counters over the
// gossip network's peer table and one analysis per peer, each signal beside a one-word
// diagnosis, read live (no snapshot, no chain lock).
#include <chrono>
#include <string>

#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fractional digits, as many as needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

http::Response network_diagnostics_report(const NetworkReportSources& sources);
http::Handler network_diagnostics_handler(NetworkReportSources sources);

}  // namespace velta::api
