#include "api/pipeline_routes.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/account_listing.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "storage/transaction_lookups.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using transaction::Transaction;

std::vector<Transaction> pipeline_pending(const FabricView& fabric) {
  if (!fabric.available || !fabric.available()) return {};
  return fabric.pending();
}

std::size_t pipeline_count(const FabricView& fabric) {
  if (!fabric.available || !fabric.available()) return 0;
  return fabric.pending_count();
}

std::string pipeline_list_json(const std::vector<Transaction>& txs) {
  std::string out;
  transaction::write_transactions_json(txs, out);
  return out;
}

// The transactions of both families that `keep` accepts, confirmed first, each in key order;
// nothing when either family is missing. Unreadable values are skipped silently.
template <class Keep>
std::vector<Transaction> pipeline_scan_both(const storage::Store& db, Keep keep) {
  const storage::ColumnFamily confirmed = db.cf(storage::CONFIRMED_TX_CF);
  const storage::ColumnFamily unconfirmed = db.cf(storage::UNCONFIRMED_TX_CF);
  std::vector<Transaction> out;
  if (!confirmed || !unconfirmed) return out;
  for (storage::ColumnFamily cf : {confirmed, unconfirmed}) {
    storage::Cursor c = db.cursor(cf);
    for (c.seek_to_first(); c.valid(); c.next()) {
      auto tx = transaction::decode_transaction_record(c.value());
      if (tx && keep(*tx)) out.push_back(std::move(*tx));
    }
  }
  return out;
}

// `job` on the blocking pool under one whole-store scan permit, which it keeps until it ends.
template <class Job>
runtime::Task<std::invoke_result_t<Job&>> pipeline_scan(Job job) {
  runtime::SemaphorePermit acquired = co_await whole_store_scan_permits().acquire();
  auto permit = std::make_shared<runtime::SemaphorePermit>(std::move(acquired));
  auto owned = [job = std::move(job), permit] { return job(); };
  co_return co_await runtime::run_blocking(std::move(owned));
}

}  // namespace

FabricView FabricView::process() {
  FabricView v;
  v.available = [] { return tx_fabric::ingress_handle() != nullptr && tx_fabric::global_tx_fabric() != nullptr; };
  v.pending_count = []() -> std::size_t {
    const auto fabric = tx_fabric::global_tx_fabric();
    return fabric ? tx_fabric::fabric_pending_total(*fabric) : 0;
  };
  v.pending = []() -> std::vector<Transaction> {
    const auto fabric = tx_fabric::global_tx_fabric();
    return fabric ? tx_fabric::fabric_pending_transactions(*fabric) : std::vector<Transaction>{};
  };
  return v;
}

PipelineSources PipelineSources::process() {
  PipelineSources s;
  s.store = []() -> std::shared_ptr<storage::Store> {
    const auto db = storage::global_database();
    return db ? db->db_handle() : nullptr;
  };
  s.now_secs = [] { return util::unix_seconds(); };
  return s;
}

http::Response pipeline_status_reply(const PipelineSources& sources) {
  const std::uint64_t now = sources.now_secs();
  std::uint64_t visited = 0;
  std::uint64_t fee_sum = 0;
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t newest = 0;
  std::uint64_t total = 0;
  if (sources.fabric.available && sources.fabric.available()) {
    const std::vector<Transaction> pending = sources.fabric.pending();
    for (const Transaction& tx : pending) {
      if (visited == kPipelineStatusScanCap) break;
      ++visited;
      fee_sum = fee_sum > std::numeric_limits<std::uint64_t>::max() - tx.fee ? std::numeric_limits<std::uint64_t>::max()
                                                                            : fee_sum + tx.fee;
      oldest = std::min(oldest, tx.timestamp);
      newest = std::max(newest, tx.timestamp);
    }
    total = sources.fabric.pending_count();
  }
  auto age = [&](std::uint64_t t) { return visited == 0 || t > now ? 0 : now - t; };
  return json_reply(json{{"average_tx_fee", visited == 0 ? 0 : fee_sum / visited},
                         {"newest_tx_age_seconds", age(newest)},
                         {"oldest_tx_age_seconds", age(oldest)},
                         {"pipeline_size", visited},
                         {"scan_limited", visited >= kPipelineStatusScanCap},
                         {"total_processed", total}});
}

http::Response pipeline_list_reply(const PipelineSources& sources) {
  const std::size_t count = pipeline_count(sources.fabric);
  std::vector<Transaction> pending;
  if (count > kPipelineListCap) {
    VLOG_WARN(kApiLogTarget, "Pipeline has {} transactions, limiting response to {}", count, kPipelineListCap);
    pending = pipeline_pending(sources.fabric);
    if (pending.size() > kPipelineListCap) pending.resize(kPipelineListCap);
  } else {
    pending = pipeline_pending(sources.fabric);
  }
  json list = json::array();
  for (const Transaction& tx : pending) list.push_back(transaction_reply_value(tx));
  return json_reply(json{{"pipeline_size", count}, {"transactions", std::move(list)}});
}

runtime::Task<http::Response> handle_transaction_search(PipelineSources sources,
                                                        std::map<std::string, std::string> query) {
  const std::shared_ptr<const storage::Store> db = sources.store ? sources.store() : nullptr;
  std::vector<Transaction> found;
  if (auto hash = query.find("hash"); hash != query.end()) {
    std::optional<Transaction> confirmed;
    if (db) {
      auto lookup = [db, key = hash->second] { return storage::find_confirmed_transaction(*db, key); };
      confirmed = co_await runtime::run_blocking(std::move(lookup));
    }
    if (confirmed) {
      found.push_back(std::move(*confirmed));
    } else {
      for (Transaction& tx : pipeline_pending(sources.fabric)) {
        if (transaction::canonical_tx_hash(tx) == hash->second) {
          found.push_back(std::move(tx));
          break;
        }
      }
    }
  } else if (auto sender = query.find("sender"); sender != query.end()) {
    if (db) {
      auto scan = [db, from = sender->second] {
        auto txs = pipeline_scan_both(*db, [&from](const Transaction& tx) { return tx.from == from; });
        std::stable_sort(txs.begin(), txs.end(),
                         [](const Transaction& a, const Transaction& b) { return a.timestamp > b.timestamp; });
        return pipeline_list_json(txs);
      };
      co_return http::Response::json(co_await pipeline_scan(std::move(scan)));
    }
  } else if (auto ts = query.find("timestamp"); ts != query.end()) {
    const std::optional<std::uint64_t> at = parse_query_u64(ts->second);
    if (at && db) {
      auto scan = [db, at = *at] {
        return pipeline_list_json(
            pipeline_scan_both(*db, [at](const Transaction& tx) { return tx.timestamp == at; }));
      };
      co_return http::Response::json(co_await pipeline_scan(std::move(scan)));
    }
  }
  co_return http::Response::json(pipeline_list_json(found));
}

std::string write_confirmed_transactions_json(const storage::Store& db) {
  const storage::ColumnFamily cf = db.cf(storage::CONFIRMED_TX_CF);
  if (!cf) return "[]";
  std::string out = "[";
  bool first = true;
  storage::Cursor c = db.cursor(cf);
  for (c.seek_to_first(); c.valid(); c.next()) {
    auto tx = transaction::decode_transaction_record(c.value());
    if (!tx) {
      VLOG_WARN(storage::kStorageLogTarget, "Failed to deserialize confirmed tx: {}", tx.error().message);
      continue;
    }
    if (!first) out.push_back(',');
    first = false;
    transaction::write_transaction_json(*tx, out);
  }
  out.push_back(']');
  return out;
}

runtime::Task<http::Response> handle_confirmed_transactions(PipelineSources sources) {
  const std::shared_ptr<const storage::Store> db = sources.store ? sources.store() : nullptr;
  if (!db) co_return http::Response::json("[]");
  auto scan = [db] { return write_confirmed_transactions_json(*db); };
  co_return http::Response::json(co_await pipeline_scan(std::move(scan)));
}

void add_pipeline_route_handlers(std::map<std::string, http::Handler>& handlers, const PipelineSources& sources) {
  handlers.try_emplace("GET /pipeline/status", [sources](const http::Request&, const http::PathParams&) {
    return ready_response(pipeline_status_reply(sources));
  });
  handlers.try_emplace("GET /pipeline", [sources](const http::Request&, const http::PathParams&) {
    return ready_response(pipeline_list_reply(sources));
  });
  handlers.try_emplace("GET /transactions", [sources](const http::Request& request, const http::PathParams&) {
    return handle_transaction_search(sources, decode_query_map(request.query));
  });
  handlers.try_emplace("GET /confirmed-transactions", [sources](const http::Request&, const http::PathParams&) {
    return handle_confirmed_transactions(sources);
  });
}

}  // namespace velta::api
