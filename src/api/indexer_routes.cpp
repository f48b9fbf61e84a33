#include "api/indexer_routes.hpp"

#include <nlohmann/json.hpp>

#include "api/account_listing.hpp"
#include "api/route_frame.hpp"
#include "json/writer.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/decimal_text.hpp"
#include "util/u128.hpp"

namespace velta::api {
namespace {

using storage::AccountActivity;
using storage::IndexedTransaction;

const char* indexer_status_name(storage::IndexedTxStatus status) {
  switch (status) {
    case storage::IndexedTxStatus::Confirmed:
      return "Confirmed";
    case storage::IndexedTxStatus::Finalized:
      return "Finalized";
    case storage::IndexedTxStatus::Failed:
      return "Failed";
  }
  return "Confirmed";
}

// Records in their declared key order; 128-bit amounts as bare integers with all their digits.
void write_indexed_transaction(::velta::json::Writer& w, const IndexedTransaction& tx) {
  w.begin_object();
  w.key("tx_hash"), w.string(tx.tx_hash);
  w.key("block_height"), w.u64(tx.block_height);
  w.key("slot"), w.u64(tx.slot);
  w.key("from"), w.string(tx.from);
  w.key("to"), w.string(tx.to);
  w.key("amount"), w.u128(tx.amount);
  w.key("fee"), w.u64(tx.fee);
  w.key("tx_type"), w.string(tx.tx_type);
  w.key("timestamp"), w.u64(tx.timestamp);
  w.key("status"), w.string(indexer_status_name(tx.status));
  w.end_object();
}

void write_account_activity(::velta::json::Writer& w, const AccountActivity& a) {
  w.begin_object();
  w.key("address"), w.string(a.address);
  w.key("tx_count"), w.u64(a.tx_count);
  w.key("total_sent"), w.u128(a.total_sent);
  w.key("total_received"), w.u128(a.total_received);
  w.key("first_seen_slot"), w.u64(a.first_seen_slot);
  w.key("last_seen_slot"), w.u64(a.last_seen_slot);
  w.key("last_tx_hash"), w.string(a.last_tx_hash);
  w.end_object();
}

http::Response indexer_error(const char* text, std::uint16_t status) {
  return http::Response::json(nlohmann::json{{"error", text}}.dump(), status);
}

http::Response indexer_not_initialized() { return indexer_error("Indexer not initialized", 503); }

using IndexerReply = std::function<http::Response(blockchain::AddressIndexer&)>;

// `reply` over the installed indexer on the blocking pool (its locks block), under a
// whole-store scan permit when it walks the whole index; 503 before the indexer exists.
runtime::Task<http::Response> indexer_answer(IndexerSource source, bool whole_index, IndexerReply reply) {
  auto indexer = source ? source() : nullptr;
  if (!indexer) co_return indexer_not_initialized();
  std::shared_ptr<runtime::SemaphorePermit> permit;
  if (whole_index) {
    runtime::SemaphorePermit acquired = co_await whole_store_scan_permits().acquire();
    permit = std::make_shared<runtime::SemaphorePermit>(std::move(acquired));
  }
  auto job = [indexer, reply = std::move(reply), permit] { return reply(*indexer); };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace

std::optional<blockchain::IndexSearchQuery> decode_indexer_search_query(std::string_view text) {
  blockchain::IndexSearchQuery q;
  std::map<std::string, int> seen;
  for (auto& [key, value] : decode_form_pairs(text)) {
    if (++seen[key] > 1 &&
        (key == "address" || key == "tx_type" || key == "min_amount" || key == "max_amount" || key == "from_slot" ||
         key == "to_slot" || key == "limit" || key == "offset")) {
      return std::nullopt;
    }
    auto u64_field = [&](std::optional<std::uint64_t>& field) {
      field = parse_query_u64(value);
      return field.has_value();
    };
    auto u128_field = [&](std::optional<u128>& field) {
      field = util::parse_u128_decimal(value);
      return field.has_value();
    };
    bool ok = true;
    if (key == "address") {
      q.address = value;
    } else if (key == "tx_type") {
      q.tx_type = value;
    } else if (key == "min_amount") {
      ok = u128_field(q.min_amount);
    } else if (key == "max_amount") {
      ok = u128_field(q.max_amount);
    } else if (key == "from_slot") {
      ok = u64_field(q.from_slot);
    } else if (key == "to_slot") {
      ok = u64_field(q.to_slot);
    } else if (key == "limit") {
      ok = u64_field(q.limit);
    } else if (key == "offset") {
      ok = u64_field(q.offset);
    }
    if (!ok) return std::nullopt;
  }
  return q;
}

runtime::Task<http::Response> handle_indexer_search(IndexerSource source, blockchain::IndexSearchQuery query) {
  const bool whole_index = !query.address;
  return indexer_answer(std::move(source), whole_index, [query = std::move(query)](blockchain::AddressIndexer& indexer) {
    const blockchain::IndexSearchPage page = indexer.search_indexed_transactions(query);
    std::string out;
    ::velta::json::Writer w(out);
    w.begin_object();
    w.key("items");
    w.begin_array();
    for (const auto& tx : page.items) write_indexed_transaction(w, tx);
    w.end_array();
    w.key("total"), w.u64(page.total);
    w.key("limit"), w.u64(page.limit);
    w.key("offset"), w.u64(page.offset);
    w.key("has_more"), w.boolean(page.has_more);
    w.end_object();
    return http::Response::json(std::move(out));
  });
}

runtime::Task<http::Response> handle_indexer_transaction(IndexerSource source, std::string hash) {
  return indexer_answer(std::move(source), false, [hash = std::move(hash)](blockchain::AddressIndexer& indexer) {
    const auto tx = indexer.get_indexed_transaction(hash);
    if (!tx) return indexer_error("Transaction not found", 404);
    std::string out;
    ::velta::json::Writer w(out);
    write_indexed_transaction(w, *tx);
    return http::Response::json(std::move(out));
  });
}

runtime::Task<http::Response> handle_indexer_account(IndexerSource source, std::string address) {
  return indexer_answer(std::move(source), false, [address = std::move(address)](blockchain::AddressIndexer& indexer) {
    const auto activity = indexer.activity(address);
    if (!activity) return indexer_error("Account not found", 404);
    std::string out;
    ::velta::json::Writer w(out);
    write_account_activity(w, *activity);
    return http::Response::json(std::move(out));
  });
}

runtime::Task<http::Response> handle_indexer_top_accounts(IndexerSource source) {
  return indexer_answer(std::move(source), false, [](blockchain::AddressIndexer& indexer) {
    std::string out;
    ::velta::json::Writer w(out);
    w.begin_array();
    for (const auto& a : indexer.get_top_accounts(kIndexerTopAccounts)) write_account_activity(w, a);
    w.end_array();
    return http::Response::json(std::move(out));
  });
}

runtime::Task<http::Response> handle_indexer_stats(IndexerSource source) {
  return indexer_answer(std::move(source), false, [](blockchain::AddressIndexer& indexer) {
    const blockchain::IndexStats s = indexer.stats();
    std::string out;
    ::velta::json::Writer w(out);
    w.begin_object();
    w.key("total_transactions_indexed"), w.u64(s.total_transactions_indexed);
    w.key("total_blocks_indexed"), w.u64(s.total_blocks_indexed);
    w.key("unique_addresses"), w.u64(s.unique_addresses);
    w.key("latest_indexed_slot"), w.u64(s.latest_indexed_slot);
    w.key("latest_indexed_height"), w.u64(s.latest_indexed_height);
    w.end_object();
    return http::Response::json(std::move(out));
  });
}

void add_indexer_route_handlers(std::map<std::string, http::Handler>& handlers, IndexerSource indexer) {
  handlers.try_emplace("GET /indexer/search", [indexer](const http::Request& request, const http::PathParams&) {
    return handle_indexer_search(indexer, decode_indexer_search_query(request.query).value_or(blockchain::IndexSearchQuery{}));
  });
  handlers.try_emplace("GET /indexer/tx/{hash}", [indexer](const http::Request&, const http::PathParams& params) {
    return handle_indexer_transaction(indexer, params.at(0));
  });
  handlers.try_emplace("GET /indexer/account/{address}", [indexer](const http::Request&, const http::PathParams& params) {
    return handle_indexer_account(indexer, params.at(0));
  });
  handlers.try_emplace("GET /indexer/top_accounts", [indexer](const http::Request&, const http::PathParams&) {
    return handle_indexer_top_accounts(indexer);
  });
  handlers.try_emplace("GET /indexer/stats", [indexer](const http::Request&, const http::PathParams&) {
    return handle_indexer_stats(indexer);
  });
}

http::Guard indexer_search_query_guard() {
  return http::Guard{http::GuardStage::before_body, [](const http::Request& request) -> std::optional<http::Rejection> {
                       if (decode_indexer_search_query(request.query)) return std::nullopt;
                       return http::Rejection{http::RejectionKind::bad_request, "Invalid query string", {}};
                     }};
}

}  // namespace velta::api
