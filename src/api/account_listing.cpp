#include "api/account_listing.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "api/health_report.hpp"
#include "api/route_frame.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

std::uint64_t listing_query_value(const std::map<std::string, std::string>& query, const char* key,
                                  std::uint64_t fallback) {
  auto it = query.find(key);
  if (it == query.end()) return fallback;
  return parse_query_u64(it->second).value_or(fallback);
}

// The blocking job of one scan; it owns the permit, so an abandoned scan keeps it until it ends.
std::function<Result<std::vector<ListedAccount>>()> listing_job(std::shared_ptr<const NetworkReportSources::Scan> scan,
                                                                std::uint64_t count,
                                                                std::shared_ptr<runtime::SemaphorePermit> permit) {
  return [scan = std::move(scan), count, permit = std::move(permit)] { return (*scan)(count); };
}

// The scan under one permit.
runtime::Task<Result<std::vector<ListedAccount>>> listing_scan(std::shared_ptr<const NetworkReportSources::Scan> scan,
                                                              std::uint64_t count) {
  runtime::SemaphorePermit acquired = co_await whole_store_scan_permits().acquire();
  auto job = listing_job(std::move(scan), count, std::make_shared<runtime::SemaphorePermit>(std::move(acquired)));
  co_return co_await runtime::run_blocking(std::move(job));
}

http::Response listing_error(std::string message) {
  return json_reply(json{{"accounts", json::array()}, {"error", std::move(message)}});
}

}  // namespace

runtime::Semaphore& whole_store_scan_permits() {
  static runtime::Semaphore permits(kWholeStoreScanPermits);
  return permits;
}

runtime::Task<http::Response> handle_list_accounts(const NetworkReportSources& sources, const http::Request& request) {
  const auto query = decode_query_map(request.query);
  const std::uint64_t limit =
      std::min(listing_query_value(query, "limit", kAccountListingDefaultLimit), kAccountListingMaxLimit);
  const std::uint64_t offset = listing_query_value(query, "offset", 0);
  VLOG_INFO(kApiHelperLogTarget, "/list-accounts API called V2 (limit={}, offset={})", limit, offset);

  const std::uint64_t wanted =
      offset > std::numeric_limits<std::uint64_t>::max() - limit ? std::numeric_limits<std::uint64_t>::max()
                                                                 : offset + limit;
  Result<Result<std::vector<ListedAccount>>, runtime::Elapsed> outcome = Err(runtime::Elapsed{kAccountListingBound});
  try {
    outcome = co_await runtime::with_timeout(listing_scan(std::make_shared<const NetworkReportSources::Scan>(sources.scan_accounts), wanted), kAccountListingBound);
  } catch (const std::exception& e) {
    VLOG_ERROR(kApiHelperLogTarget, "list_accounts spawn error: {}", e.what());
    co_return listing_error(fmt::format("Database error: {}", e.what()));
  }
  if (!outcome) {
    VLOG_ERROR(kApiHelperLogTarget, "list_accounts timeout");
    co_return listing_error("Database timeout");
  }
  if (!*outcome) {
    VLOG_ERROR(kApiHelperLogTarget, "list_accounts DB error: {}", outcome->error());
    co_return listing_error(fmt::format("Database error: {}", outcome->error()));
  }
  const std::vector<ListedAccount>& accounts = **outcome;

  std::vector<std::string> keys;
  keys.reserve(accounts.size());
  for (const auto& a : accounts) keys.push_back(json(a.public_key).dump());
  VLOG_INFO(kApiHelperLogTarget, "Raw account keys: [{}]", fmt::join(keys, ", "));

  json page = json::array();
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(offset, accounts.size()));
       i < accounts.size() && page.size() < limit; ++i) {
    page.push_back(json{{"balance", u128_reply_value(accounts[i].balance)}, {"public_key", accounts[i].public_key}});
  }
  VLOG_INFO(kApiHelperLogTarget, "Cleaned accounts count: {}", page.size());
  if (page.empty()) VLOG_WARN(kApiHelperLogTarget, "No valid accounts found");
  co_return json_reply(json{{"accounts", std::move(page)}});
}

http::Handler list_accounts_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request& request,
                                        const http::PathParams&) -> runtime::Task<http::Response> {
    co_return co_await handle_list_accounts(sources, request);
  };
}

}  // namespace velta::api
