#pragma once
// The transaction pipeline and transaction list routes: GET /pipeline/status, /pipeline,
// /transactions and /confirmed-transactions. No route answers an error status: a fabric that
// does not run reads as empty, a missing family as no transactions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"
#include "transaction/transaction.hpp"

namespace velta::api {

// The transaction fabric as these routes see it: present only while both the ingress and the
// fabric run.
struct FabricView {
  std::function<bool()> available;
  std::function<std::size_t()> pending_count;
  // Every waiting transaction, lane by lane in storage order.
  std::function<std::vector<transaction::Transaction>()> pending;

  static FabricView process();
};

struct PipelineSources {
  FabricView fabric = FabricView::process();
  std::function<std::shared_ptr<storage::Store>()> store;  // the main database
  std::function<std::uint64_t()> now_secs;  // UTC seconds

  static PipelineSources process();
};

inline constexpr std::size_t kPipelineStatusScanCap = 1000;
inline constexpr std::size_t kPipelineListCap = 100;

http::Response pipeline_status_reply(const PipelineSources& sources);
http::Response pipeline_list_reply(const PipelineSources& sources);
// GET /transactions: `hash`, else `sender`, else a valid `timestamp` decides; the store scans
// run on the blocking pool under a whole-store scan permit.
runtime::Task<http::Response> handle_transaction_search(PipelineSources sources, std::map<std::string, std::string> query);
// GET /confirmed-transactions: the typed list written as the family is read, on the blocking
// pool under a whole-store scan permit.
runtime::Task<http::Response> handle_confirmed_transactions(PipelineSources sources);

// The typed JSON array of every decodable transaction of confirmed_transactions in key order
// (undecodable ones logged and skipped); "[]" when the family is missing. Blocks.
std::string write_confirmed_transactions_json(const storage::Store& db);

// Adds the four routes; keeps a handler already given.
void add_pipeline_route_handlers(std::map<std::string, http::Handler>& handlers, const PipelineSources& sources);

}  // namespace velta::api
