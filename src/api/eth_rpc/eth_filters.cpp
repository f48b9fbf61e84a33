#include <fmt/core.h>

#include "api/eth_rpc/eth_methods.hpp"

namespace velta::api::eth {
namespace {

using nlohmann::json;

runtime::Clock::time_point eth_filter_now(const EthContext& ctx) {
  return ctx.now ? ctx.now() : runtime::Clock::now();
}

bool eth_filter_idle(const EthFilter& f, runtime::Clock::time_point now) { return now - f.last_used >= kEthFilterIdleLimit; }

EthError eth_filter_missing() { return EthError{-32000, "filter not found"}; }

json eth_logs_array(std::vector<json> logs) {
  json out = json::array();
  for (auto& log : logs) out.push_back(std::move(log));
  return out;
}

}  // namespace

EthResult eth_new_filter(const EthContext& ctx, EthFilter::Kind kind, json filter, std::uint64_t height) {
  EthBook& book = *ctx.book;
  const auto now = eth_filter_now(ctx);
  book.filters.retain([now](const std::string&, const EthFilter& f) { return !eth_filter_idle(f, now); });
  if (book.filters.size() >= kMaxEthFilters) {
    return Err(EthError{-32005, fmt::format("too many installed filters (max {})", kMaxEthFilters)});
  }
  EthFilter f;
  f.kind = kind;
  f.from_block = height;
  f.last_block = height;
  f.last_used = now;
  if (kind == EthFilter::Kind::Log) f.filter = std::move(filter);
  if (kind == EthFilter::Kind::PendingTransaction) {
    book.pending.for_each([&f](const std::string& key, const PendingEvmTx&) { f.initial_hashes.insert(key); });
  }
  const std::string id = quantity(book.next_filter_id.fetch_add(1));
  book.filters.insert_or_assign(id, std::move(f));
  return json(id);
}

runtime::Task<EthResult> eth_filter_changes(std::shared_ptr<const EthContext> ctx, std::string id,
                                            std::uint64_t height) {
  // The entry stays locked while its logs are read: the poll runs on the blocking pool.
  auto job = [ctx, id = std::move(id), height]() -> EthResult {
    const auto db = ctx->database ? ctx->database() : nullptr;
    const auto now = eth_filter_now(*ctx);
    EthResult result = Err(eth_filter_missing());
    ctx->book->filters.update_or_erase(id, [&](EthFilter& f) {
      if (eth_filter_idle(f, now)) return false;
      f.last_used = now;
      const std::uint64_t from = saturating_add(f.last_block, std::uint64_t{1});
      switch (f.kind) {
        case EthFilter::Kind::Block: {
          json hashes = json::array();
          for (std::uint64_t b = from; b <= height && from <= height; ++b) {
            hashes.push_back(block_hash_text(b));
            if (b == height) break;
          }
          f.last_block = height;
          result = std::move(hashes);
          break;
        }
        case EthFilter::Kind::Log: {
          if (from > height) {
            f.last_block = height;
            result = json::array();
            break;
          }
          auto logs = eth_get_logs(db.get(), f.filter, height, from, height, std::make_pair(from, height));
          if (!logs) {
            result = Err(logs.error());
            break;
          }
          f.last_block = height;
          result = eth_logs_array(std::move(*logs));
          break;
        }
        case EthFilter::Kind::PendingTransaction: {
          json hashes = json::array();
          ctx->book->pending.for_each([&](const std::string& key, const PendingEvmTx&) {
            if (!f.initial_hashes.contains(key)) hashes.push_back(key);
          });
          result = std::move(hashes);
          break;
        }
      }
      return true;
    });
    return result;
  };
  auto polling = runtime::run_blocking(std::move(job));
  co_return co_await std::move(polling);
}

runtime::Task<EthResult> eth_filter_logs(std::shared_ptr<const EthContext> ctx, std::string id, std::uint64_t height) {
  auto job = [ctx, id = std::move(id), height]() -> EthResult {
    const auto now = eth_filter_now(*ctx);
    std::optional<EthFilter> found;
    ctx->book->filters.update_or_erase(id, [&](EthFilter& f) {
      if (eth_filter_idle(f, now)) return false;
      f.last_used = now;
      found = f;
      return true;
    });
    if (!found) return Err(eth_filter_missing());
    if (found->kind != EthFilter::Kind::Log) return json::array();
    const auto db = ctx->database ? ctx->database() : nullptr;
    auto logs = eth_get_logs(db.get(), found->filter, height, found->from_block, height,
                             std::make_pair(found->from_block, height));
    if (!logs) return Err(logs.error());
    return eth_logs_array(std::move(*logs));
  };
  auto polling = runtime::run_blocking(std::move(job));
  co_return co_await std::move(polling);
}

bool eth_uninstall_filter(const EthContext& ctx, const std::string& id) { return ctx.book->filters.erase(id).has_value(); }

}  // namespace velta::api::eth
