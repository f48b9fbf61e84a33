#include "api/slot_route.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "api/api_snapshot.hpp"
#include "util/log.hpp"

namespace velta::api {

runtime::Task<std::string> build_slot_document(const ChainSources& sources, runtime::Duration chain_timeout) {
  std::uint64_t block_height = 0;
  std::uint64_t last_block_slot = 0;
  std::string latest_block_hash;
  std::uint64_t slot_candidate = 0;
  bool chain_read = false;
  if (auto chain = sources.chain ? sources.chain() : nullptr) {
    if (auto guard = co_await chain->try_read_for(chain_timeout)) {
      const blockchain::Blockchain& c = **guard;
      block_height = chain_block_height(c);
      store_cached_block_height(block_height);
      last_block_slot = c.chain.empty() ? last_block_slot_mark() : std::max(c.chain.back().slot, last_block_slot_mark());
      latest_block_hash =
          !c.chain.empty() && !c.chain.back().hash.empty() ? c.chain.back().hash : c.latest_block_hash;
      slot_candidate = c.current_slot;
      chain_read = true;
    }
  }
  if (!chain_read) {
    VLOG_WARN(kApiLogTarget, "[/slot] Blockchain lock >500ms; returning estimated slot");
    block_height = cached_block_height();
    last_block_slot = last_block_slot_mark();
  }
  const std::optional<std::uint64_t> runtime_slot = sources.runtime_slot ? sources.runtime_slot() : std::nullopt;
  const std::uint64_t slot = runtime_slot.value_or(slot_candidate);

  EngineFinality raw;
  if (auto engine = sources.engine ? sources.engine() : nullptr) {
    auto guard = co_await engine->read();
    raw = co_await read_engine_finality(const_cast<vornic::VornicBft&>(*guard));
  }
  const EngineFinality held = clamp_finality(raw, last_block_slot);
  co_return nlohmann::json{{"block_height", block_height},
                           {"finalized_hash", held.hash},
                           {"finalized_slot", held.slot},
                           {"last_block_slot", last_block_slot},
                           {"latest_block_hash", latest_block_hash},
                           {"raw_finalized_hash", raw.hash},
                           {"raw_finalized_slot", raw.slot},
                           {"slot", slot}}
      .dump();
}

http::Handler slot_handler(ChainSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return http::Response::json(co_await build_slot_document(sources, std::chrono::seconds(2)));
  };
}

}  // namespace velta::api
