#pragma once
// Small read-only node routes: the fixed /version and /api/status objects, /ledger/slots from the
// API snapshot, and /lumet/stats (the registered Lumet pipeline's statistics).
#include <cstdint>
#include <string>

#include "http/routes.hpp"

namespace velta::blockchain {
struct LumetStats;
}

namespace velta::api {

// {"chain":"velta-mainnet","features":[...],"name":"velta-blockchain","protocol":"1.0.0","version":"0.1.0"}
std::string version_document();
http::Handler version_handler();
// The five snapshot figures; {"block_height":0,"current_slot":0} with the warning
// "[/ledger/slots inline] Snapshot cache not ready" while the snapshot is unavailable.
http::Handler ledger_slots_handler();
// /api/status: the fixed description of the API with the current UTC time in seconds.
std::string api_status_document(std::int64_t now_secs);
http::Handler api_status_handler();
// The pipeline's statistics, keys in record order.
std::string lumet_stats_document(const blockchain::LumetStats& stats);
// lumet_stats_document of the registered pipeline; {"enabled":false,"message":"Lumet pipeline
// not initialized"} before one is registered.
http::Handler lumet_stats_handler();

}  // namespace velta::api
