#pragma once
// GET /list-accounts: a page of the accounts family as public keys with balances. The scan
// stops once offset + limit accounts are read, runs on the blocking pool behind the
// process-wide scan permits and is awaited at most 5 s (its permit included); a scan that
// outlives the bound finishes on the pool and its result is dropped.
#include <chrono>
#include <cstdint>

#include "api/report_sources.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace velta::api {

inline constexpr auto kAccountListingBound = std::chrono::seconds(5);
inline constexpr std::uint64_t kAccountListingDefaultLimit = 200;
inline constexpr std::uint64_t kAccountListingMaxLimit = 1'000;
inline constexpr std::size_t kWholeStoreScanPermits = 2;

// The permits of the API's whole-store scans, shared by every route that walks a whole family.
runtime::Semaphore& whole_store_scan_permits();

runtime::Task<http::Response> handle_list_accounts(const NetworkReportSources& sources, const http::Request& request);
http::Handler list_accounts_handler(NetworkReportSources sources);

}  // namespace velta::api
