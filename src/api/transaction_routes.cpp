#include "api/transaction_routes.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/window_bodies.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/transaction_lookups.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_compact.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"

namespace velta::api {
namespace {

using blockchain::Block;
using nlohmann::json;

json transaction_lookup_reply(const transaction::Transaction& tx, std::optional<std::uint64_t> slot) {
  json transfer{{"parsed",
                 {{"info", {{"destination", tx.to}, {"source", tx.from}, {"tessel", u128_reply_value(tx.amount)}}},
                  {"type", "transfer"}}},
                {"program", "system"}};
  json message{{"accountKeys", json::array({tx.from, tx.to})},
               {"instructions", json::array({std::move(transfer)})},
               {"recentBlockhash", util::base58_encode(ByteView(tx.recent_blockhash))}};
  return json{{"signature", tx.signature},
              {"slot", slot ? json(*slot) : json(nullptr)},
              {"status", "confirmed"},
              {"transaction",
               {{"message", std::move(message)},
                {"meta", {{"fee", tx.fee}, {"status", {{"Ok", nullptr}}}}},
                {"signatures", json::array({tx.signature})}}}};
}

}  // namespace

bool block_contains_transaction(const Block& block, std::string_view signature, std::string_view hash) {
  if (block.is_snapshot_stub) return false;
  return std::any_of(block.transactions.begin(), block.transactions.end(), [&](const transaction::Transaction& tx) {
    return tx.signature == signature || tx.tx_hash == hash || transaction::canonical_tx_hash(tx) == hash;
  });
}

runtime::Task<http::Response> handle_get_transaction(std::string key, QuerySources sources,
                                                     runtime::Duration lock_timeout) {
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  std::optional<transaction::Transaction> tx;
  if (db) {
    auto job = [db, key] { return storage::find_confirmed_transaction(db->db(), key); };
    tx = co_await runtime::run_blocking(std::move(job));
  }
  if (!tx) co_return json_reply(json{{"error", "Transaction not found"}}, 404);
  const std::string hash = transaction::canonical_tx_hash(*tx);

  const std::uint64_t limit = storage::tx_scan_block_limit();
  std::optional<std::uint64_t> slot;
  std::vector<Block> newest;
  std::unordered_set<std::string> released;
  if (auto chain = sources.chain.chain ? sources.chain.chain() : nullptr) {
    if (auto guard = co_await chain->try_read_for(lock_timeout)) {
      const auto& window = (*guard)->chain;
      for (auto it = window.rbegin(); it != window.rend(); ++it) {
        if (block_contains_transaction(*it, key, hash)) {
          slot = it->slot;
          break;
        }
      }
      const std::size_t copy = std::min<std::uint64_t>(window.size(), limit);
      newest.assign(window.end() - static_cast<std::ptrdiff_t>(copy), window.end());
      if (!slot) released = blockchain::released_among(**guard, newest);
    }
  }
  if (!slot) {
    const std::uint64_t lowest = newest.empty() || newest.back().index < limit ? 0 : newest.back().index - limit;
    auto ledger = sources.ledger ? sources.ledger() : nullptr;
    const std::span<const Block> copied(newest);
    auto walked = co_await blockchain::canonical_walk_with_ledger(std::nullopt, copied, db, lowest, std::move(ledger));
    for (Block& b : walked) {
      if (b.index < lowest) break;
      if (released.contains(b.hash)) {
        // Transactions the window released are read back from the store, a block at a time.
        std::unordered_set<std::string> wanted{b.hash};
        std::vector<Block> one;
        one.push_back(std::move(b));
        one = co_await blockchain::with_released_bodies(db, std::move(one), std::move(wanted));
        b = std::move(one.front());
      }
      if (block_contains_transaction(b, key, hash)) {
        slot = b.slot;
        break;
      }
    }
  }
  co_return json_reply(transaction_lookup_reply(*tx, slot));
}

void add_transaction_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources) {
  handlers.try_emplace("GET /transaction/{signature}", [sources](const http::Request&, const http::PathParams& p) {
    return handle_get_transaction(p.at(0), sources, std::chrono::milliseconds(250));
  });
}

}  // namespace velta::api
