#pragma once
// What the native JSON-RPC methods read and call, each through a replaceable source so that a
// test can give its own: the chain, the status snapshot, the slot manager and the main database
// (the query sources), the recent-blockhash selection, the ingress and the stored-transaction
// lookups. The lookups block (store reads and scans) and run on the blocking pool.
#include <functional>
#include <optional>
#include <string>

#include "api/canonical_anchor.hpp"
#include "api/jsonrpc/rpc_read_sources.hpp"
#include "api/query_sources.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/submit_reply.hpp"

namespace velta::api {

inline constexpr std::chrono::seconds RPC_REQUEST_TIMEOUT{15};

using RpcTransactionLookup = std::function<std::optional<transaction::Transaction>(const std::string& signature)>;

struct RpcContext {
  QuerySources queries;
  // The recent canonical blockhash with the current slot the selection saw.
  std::function<runtime::Task<AnchorSearch>()> recent_blockhash;
  // Block reads by hash over the main database (empty block_by_hash: no database).
  std::function<AnchorStore()> blocks;
  // Single-transaction admission; empty: submissions are refused as unavailable.
  tx_fabric::SubmitTransactionHandler submit;
  RpcTransactionLookup find_confirmed;
  RpcTransactionLookup find_pending;
  RpcReadSources reads;
  // The deadline of one request, single or batch member.
  runtime::Duration request_timeout = RPC_REQUEST_TIMEOUT;

  // The process-wide chain, snapshot, slot manager and database, with `submit` for admission.
  static RpcContext process(tx_fabric::SubmitTransactionHandler submit);
};

}  // namespace velta::api
