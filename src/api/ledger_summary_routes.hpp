#pragma once
// The ledger summary routes answered from the API snapshot alone (and the fabric's pending
// total): GET /ledger/finalized, /ledger/accounts, /ledger/transactions, /ledger/supply and
// /ledger/statistics. /ledger/supply never reports a total below genesis::MAX_SUPPLY. Each
// answers 503 with the state-unavailable reply and its own warning while the snapshot is
// unavailable. Amounts above 2^64-1 are written with all their digits.
#include <cstdint>
#include <map>
#include <string>

#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"

namespace velta::api {

http::Response ledger_finalized_reply(const NetworkReportSources& sources);
http::Response ledger_accounts_reply(const NetworkReportSources& sources);
http::Response ledger_transactions_reply(const NetworkReportSources& sources);
http::Response ledger_supply_reply(const NetworkReportSources& sources);
http::Response ledger_statistics_reply(const NetworkReportSources& sources);

// Adds the five routes by their route keys; keeps a handler already given.
void add_ledger_summary_handlers(std::map<std::string, http::Handler>& handlers, const NetworkReportSources& sources);

}  // namespace velta::api
