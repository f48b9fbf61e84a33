#include "api/jsonrpc/jsonrpc_context.hpp"

#include <chrono>
#include <vector>

#include "storage/transaction_lookups.hpp"
#include "tx_fabric/fabric.hpp"

namespace velta::api {

RpcContext RpcContext::process(tx_fabric::SubmitTransactionHandler submit) {
  RpcContext ctx;
  ctx.queries = QuerySources::process();
  ctx.recent_blockhash = []() -> runtime::Task<AnchorSearch> {
    const ChainSources sources = ChainSources::process();
    const AnchorStore store = AnchorStore::process();
    auto searching = search_canonical_anchor(sources, store, std::chrono::milliseconds(200));
    co_return co_await std::move(searching);
  };
  ctx.blocks = [] { return AnchorStore::process(); };
  ctx.submit = std::move(submit);
  ctx.find_confirmed = [](const std::string& signature) -> std::optional<transaction::Transaction> {
    const auto db = storage::global_database();
    if (!db) return std::nullopt;
    return storage::find_confirmed_transaction(db->db(), signature);
  };
  ctx.find_pending = [](const std::string& signature) -> std::optional<transaction::Transaction> {
    const auto db = storage::global_database();
    if (!db) return std::nullopt;
    const storage::PendingSnapshot fabric_pending = [] {
      const auto fabric = tx_fabric::global_tx_fabric();
      return fabric ? tx_fabric::fabric_pending_transactions(*fabric) : std::vector<transaction::Transaction>{};
    };
    return storage::find_pending_transaction(db->db(), signature, fabric_pending);
  };
  ctx.reads = RpcReadSources::process();
  return ctx;
}

}  // namespace velta::api
