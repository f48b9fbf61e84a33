#pragma once
// GET /balance/{address} (a bare JSON number) and GET /account/{address} ({balance,
// public_key, metadata}): the account store first, then the chain's in-memory balance when
// its lock comes within 2,000 ms (balance) or 200 ms (account). Store reads run on the
// blocking pool. An unreadable latest slot is answered 500 "Failed to get slot" (the reply
// of an unclaimed refusal).
#include <map>
#include <string>

#include "api/query_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

runtime::Task<http::Response> handle_get_balance(std::string address, QuerySources sources,
                                                 runtime::Duration lock_timeout);
runtime::Task<http::Response> handle_get_account(std::string address, QuerySources sources,
                                                 runtime::Duration lock_timeout);

// Adds "GET /balance/{address}" and "GET /account/{address}"; keeps a handler already given.
void add_account_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources);

}  // namespace velta::api
