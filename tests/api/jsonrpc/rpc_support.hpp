#pragma once
// A JSON-RPC context over a world of its own, and a paused test clock to run handlers on.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "../query_support.hpp"
#include "api/jsonrpc/jsonrpc_context.hpp"
#include "api/jsonrpc/jsonrpc_endpoint.hpp"
#include "network/peer_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"

namespace velta::api::test {

struct RpcWorld {
  ApiWorld world;
  std::optional<std::uint64_t> manager_slot;
  std::optional<AnchorSearch> anchor = AnchorSearch{CanonicalAnchor{"anchor-hash", 1000}, 1200};
  bool hold_blockhash = false;  // the blockhash selection never answers
  std::map<std::string, blockchain::Block> blocks_by_hash;
  std::vector<transaction::Transaction> submitted;
  tx_fabric::SubmitReply admission{202, R"({"message":"Transaction accepted for processing","status":"success"})"};
  std::map<std::string, transaction::Transaction> confirmed;
  std::map<std::string, transaction::Transaction> pending;
  // The further read sources: no peer registry, token state or cached schedule unless set.
  std::shared_ptr<network::PeerManager> peers;
  std::string node_id = "node-self";
  std::string genesis_hash = std::string(64, 'e');
  std::shared_ptr<contract::QmxProgram> token_program;
  std::map<std::uint64_t, std::vector<std::string>> schedules;
  std::uint64_t now_secs = 1'000'000;
  std::uint64_t min_stake = 1'000'000'000;

  std::shared_ptr<RpcContext> context() {
    auto ctx = std::make_shared<RpcContext>();
    ctx->queries = world.query_sources();
    ctx->queries.chain.runtime_slot = [this] { return manager_slot; };
    ctx->recent_blockhash = [this]() -> runtime::Task<AnchorSearch> {
      if (hold_blockhash) {
        runtime::Channel<int> never(1);
        (void)co_await never.recv();
      }
      co_return anchor.value_or(AnchorSearch{});
    };
    ctx->blocks = [this] {
      AnchorStore store;
      store.block_by_hash = [this](std::string hash) -> runtime::Task<std::optional<blockchain::Block>> {
        auto it = blocks_by_hash.find(hash);
        if (it == blocks_by_hash.end()) co_return std::nullopt;
        co_return it->second;
      };
      return store;
    };
    ctx->submit = [this](transaction::Transaction tx) -> runtime::Task<tx_fabric::SubmitReply> {
      submitted.push_back(std::move(tx));
      co_return admission;
    };
    ctx->find_confirmed = [this](const std::string& s) -> std::optional<transaction::Transaction> {
      auto it = confirmed.find(s);
      if (it == confirmed.end()) return std::nullopt;
      return it->second;
    };
    ctx->find_pending = [this](const std::string& s) -> std::optional<transaction::Transaction> {
      auto it = pending.find(s);
      if (it == pending.end()) return std::nullopt;
      return it->second;
    };
    ctx->reads.peers = [this] { return peers; };
    ctx->reads.node_id = [this] { return node_id; };
    ctx->reads.genesis_hash = [this] { return genesis_hash; };
    ctx->reads.token_program = [this] { return token_program; };
    ctx->reads.epoch_schedule = [this](std::uint64_t epoch) -> std::optional<std::vector<std::string>> {
      auto it = schedules.find(epoch);
      if (it == schedules.end()) return std::nullopt;
      return it->second;
    };
    ctx->reads.now_unix_secs = [this] { return now_secs; };
    ctx->reads.min_validator_stake = [this] { return min_stake; };
    return ctx;
  }
};

inline http::Response rpc_http(std::shared_ptr<const RpcContext> ctx, std::string body) {
  return run(handle_jsonrpc_http(std::move(body), std::nullopt, std::move(ctx)));
}

inline nlohmann::json rpc_json(std::shared_ptr<const RpcContext> ctx, const std::string& body) {
  return nlohmann::json::parse(rpc_http(std::move(ctx), body).body);
}

// One request's reply: {"jsonrpc":"2.0","id":1,"method":method,"params":params}.
inline nlohmann::json rpc_call(std::shared_ptr<const RpcContext> ctx, const std::string& method,
                               const nlohmann::json& params = nullptr) {
  nlohmann::json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  return rpc_json(std::move(ctx), request.dump());
}

// An io_context on a paused test clock: a handler started with start() runs while the test
// moves the clock with advance_when_waiting().
struct PausedRpcClock {
  PausedRpcClock() { runtime::use_test_clock(io, clock); }

  void start(runtime::Task<void> task) { boost::asio::co_spawn(io, std::move(task), boost::asio::detached); }
  // Advances the clock by `by` once `timers` timers wait on it and `ready` holds.
  template <class Ready>
  void advance_when_waiting(runtime::Duration by, Ready ready, std::size_t timers = 1) {
    auto advancing = [](std::shared_ptr<runtime::TestClock> c, runtime::Duration d, Ready r,
                        std::size_t n) -> runtime::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      while (c->pending() < n || !r()) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      co_await c->advance(d);
    };
    runtime::run_to_completion(io, advancing(clock, by, std::move(ready), timers));
  }
  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
  }

  boost::asio::io_context io{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
};

}  // namespace velta::api::test
