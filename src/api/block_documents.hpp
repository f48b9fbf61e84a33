#pragma once
// The chain information and block documents: GET /blockchain/info and /blocks/latest from the
// API snapshot alone; GET /blocks/{n} from the snapshot's recent summaries, then the block
// stored at slot n; GET /block/latest and /latest-block, the newest block in its typed form.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/query_sources.hpp"
#include "blockchain/block.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::api {

// The /blockchain/info document of a snapshot with the slot length in milliseconds.
nlohmann::json blockchain_info_document(const ApiSnapshot& snapshot, std::uint64_t slot_ms);
// 200 with that document, or 503 with the state-unavailable reply and a warning.
http::Response blockchain_info_reply(const std::optional<ApiSnapshot>& snapshot, std::uint64_t slot_ms);

// The recent summary with the greatest index, then the greater slot, then the later one;
// 404 "No blocks found" without any, 503 "Snapshot cache not ready" without a snapshot.
http::Response latest_block_summary_reply(const std::optional<ApiSnapshot>& snapshot);

// GET /blocks/{n}: the first recent summary (oldest first) with a body whose index or slot is
// n ("memory"), else the block stored at slot n when it has a body ("disk"), else 404.
runtime::Task<http::Response> get_block_by_number(std::uint64_t n, QuerySources sources);

// The newest block (a blocking read), nothing, or an error text.
using LatestBlockRead = std::function<Result<std::optional<blockchain::Block>>()>;
// 200 with the block's typed form, 404 "No latest block found", or - for an error, which is
// logged - the server's own not-found reply, as for a request no route takes.
http::Response latest_block_reply(const Result<std::optional<blockchain::Block>>& latest);
// latest_block_reply of `read` run on the blocking pool.
runtime::Task<http::Response> get_latest_block_reply(LatestBlockRead read);
// The process-wide read (storage::get_latest_block).
LatestBlockRead process_latest_block_read();

// Adds "GET /blockchain/info", "GET /blocks/latest", "GET /blocks/{slot}", "GET /block/latest"
// and "ANY /latest-block"; keeps a handler already given.
void add_block_document_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources,
                                 LatestBlockRead latest);

}  // namespace velta::api
