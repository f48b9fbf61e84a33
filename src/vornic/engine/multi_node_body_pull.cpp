#include "vornic/engine/multi_node_body_pull.hpp"

#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/timer.hpp"
#include "sync/peer_probes.hpp"
#include "sync/quic_sync.hpp"
#include "util/log.hpp"
#include "vornic/engine/proposal_chain_pull.hpp"
#include "vornic/engine/vote_decision.hpp"

namespace velta::vornic {

runtime::Task<void> multi_node_vote_body_pull(std::string hash, std::uint64_t slot, MultiNodePullServices services) {
  // A task group may start this inline under its own lock: leave that frame before any work.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  const std::vector<std::string> peers = sync_http_extra_peers();
  std::optional<std::string> last_error;
  bool materialised = false;
  bool matched = false;
  for (int attempt = 1; attempt <= MULTI_NODE_PULL_ATTEMPTS && !matched; ++attempt) {
    if (attempt > 1) co_await runtime::sleep(MULTI_NODE_PULL_PAUSE);
    for (const std::string& peer : peers) {
      auto blocks = co_await sync::fetch_block_by_hash(peer, hash);
      if (!blocks) {
        const std::uint64_t to = slot == UINT64_MAX ? slot : slot + 1;
        blocks = co_await sync::fetch_blocks_with_fallback(peer, slot, to);
        if (!blocks) {
          last_error = peer + ": " + blocks.error();
          continue;
        }
      }
      std::optional<blockchain::Block> match;
      for (auto& block : *blocks) {
        if (block.hash == hash && (!block.transactions.empty() || block.state_root)) {
          match = std::move(block);
          break;
        }
      }
      if (!match) continue;
      matched = true;
      const EngineHandle engine = services.engine ? services.engine() : global_vornic_engine();
      auto pull = import_proposal_chain(engine, std::move(*match), peers, LIVE_PULL_MAX_DEPTH);
      const ProposalChainImport imported = co_await std::move(pull);
      if (imported.imported > 0) {
        materialised = true;
        VLOG_INFO(kEngineLogTarget,
                  "[MULTI-NODE VOTE] HTTP body pull materialised slot {} plus {} linked block(s) from {} (attempt {}) "
                  "connected_to_canonical={}",
                  slot, imported.imported - 1, peer, attempt, imported.connected);
        if (imported.connected && engine) {
          auto guard = co_await engine->read();
          auto& held = const_cast<VornicBft&>(*guard);
          auto decide = services.vote_decision ? services.vote_decision(held, hash, slot) : vote_decision(held, hash, slot);
          co_await std::move(decide);
        }
      }
      break;
    }
  }
  if (!materialised) {
    VLOG_WARN(kEngineLogTarget,
              "[MULTI-NODE VOTE] HTTP body pull exhausted for slot {} hash {} across {} peer(s); last_error={}", slot,
              hash_prefix(hash, 12), peers.size(), last_error.value_or("no matching full body returned"));
  }
}

}  // namespace velta::vornic
