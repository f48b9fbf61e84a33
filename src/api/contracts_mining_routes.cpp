#include "api/contracts_mining_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/account_listing.hpp"
#include "api/block_routes.hpp"
#include "api/route_frame.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "util/utf8.hpp"

namespace velta::api {

using nlohmann::json;

std::vector<std::string> list_contract_addresses(const storage::Database& database) {
  std::vector<std::string> out;
  storage::Store& db = database.db();
  storage::ColumnFamily contracts = db.cf(storage::CONTRACTS_CF);
  if (!contracts) return out;
  storage::Cursor c = db.cursor(contracts);
  for (c.seek_to_first(); c.valid(); c.next()) {
    const ByteView key = c.key();
    if (util::is_valid_utf8(key)) out.emplace_back(reinterpret_cast<const char*>(key.data()), key.size());
  }
  return out;
}

runtime::Task<http::Response> handle_contracts(QuerySources sources) {
  std::vector<std::string> addresses;
  if (std::shared_ptr<storage::Database> db = sources.database ? sources.database() : nullptr) {
    runtime::SemaphorePermit permit = co_await whole_store_scan_permits().acquire();
    auto job = [db] { return list_contract_addresses(*db); };
    addresses = co_await runtime::run_blocking(std::move(job));
  }
  const std::size_t total = addresses.size();
  co_return json_reply(json{{"contracts", std::move(addresses)}, {"total", total}});
}

json block_value_tree(const blockchain::Block& block) {
  json value = block_full_reply(block);
  value["validator"] = block.validator;
  if (block.vrf_proof) {
    json bytes = json::array();
    for (std::uint8_t b : *block.vrf_proof) bytes.push_back(b);
    value["vrf_proof"] = std::move(bytes);
  } else {
    value["vrf_proof"] = nullptr;
  }
  return value;
}

runtime::Task<http::Response> handle_mining_status(QuerySources sources, LatestBlockRead latest,
                                                   std::function<std::uint64_t()> pending) {
  auto chain = sources.chain.chain ? sources.chain.chain() : nullptr;
  std::optional<blockchain::ChainReadGuard> guard;
  if (chain) {
    auto locking = chain->read();
    guard.emplace(co_await std::move(locking));
  }
  auto found = co_await runtime::run_blocking(std::move(latest));
  const std::uint64_t current_slot = guard ? (**guard).current_slot : 0;
  json block = found && *found ? block_value_tree(**found) : json(nullptr);
  co_return json_reply(json{{"current_slot", current_slot},
                            {"latest_block", std::move(block)},
                            {"pipeline_size", pending ? pending() : std::uint64_t{0}}});
}

void add_contracts_mining_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources,
                                   LatestBlockRead latest, std::function<std::uint64_t()> pending) {
  handlers.try_emplace("GET /contracts", [sources](const http::Request&, const http::PathParams&) {
    return handle_contracts(sources);
  });
  const http::Handler mining = [sources, latest, pending](const http::Request&, const http::PathParams&) {
    return handle_mining_status(sources, latest, pending);
  };
  handlers.try_emplace("GET /mining_status", mining);
  handlers.try_emplace("GET /mining", mining);
}

}  // namespace velta::api
