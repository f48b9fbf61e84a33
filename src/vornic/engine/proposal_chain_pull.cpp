#include "vornic/engine/proposal_chain_pull.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "metrics/metrics.hpp"
#include "sync/peer_probes.hpp"
#include "sync/sync_status.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/proposal_import.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

// The parent text a proof records: parent_hash, else previous_hash.
std::string chain_pull_parent_text(const blockchain::Block& block) {
  return block.parent_hash.empty() ? block.previous_hash : block.parent_hash;
}

// A copy of the in-memory chain within 250 ms; empty when there is none or on time-out.
runtime::Task<std::deque<blockchain::Block>> chain_pull_snapshot() {
  auto state = blockchain::global_blockchain_state();
  if (!state) co_return std::deque<blockchain::Block>{};
  auto guard = co_await runtime::read_lock_with_timeout(*state, CHAIN_PULL_LOCK_TIMEOUT);
  if (!guard) co_return std::deque<blockchain::Block>{};
  co_return (*guard)->chain;
}

// Is `hash` a block the node holds: a zero marker, a full body in the in-memory chain, or a
// hash of the canonical walk over `db` down to `hint_slot`.
runtime::Task<bool> chain_pull_known(const std::string& hash, std::uint64_t hint_slot,
                                     const std::shared_ptr<storage::Database>& db) {
  if (blockchain::is_null_parent_hash(hash)) co_return true;
  const std::deque<blockchain::Block> chain = co_await chain_pull_snapshot();
  for (const auto& block : chain) {
    if (block.hash == hash && blockchain::block_has_full_body(block)) co_return true;
  }
  if (!db) co_return false;
  const std::vector<blockchain::Block> copy(chain.begin(), chain.end());
  auto walked = co_await blockchain::canonical_hash_set(hint_slot, copy, db, 0);
  co_return walked.contains(hash);
}

struct BodyFetchClaims {
  std::mutex mutex;
  std::map<std::string, std::uint64_t> claimed_ms;
};

BodyFetchClaims& body_fetch_claims() {
  static BodyFetchClaims cell;
  return cell;
}

struct PulledChain {
  std::vector<blockchain::Block> blocks;  // the start block first, then each pulled ancestor
  bool connected = false;
};

// The pull phase: from the start block back along parent links until a held block, a missing
// parent, a repeated hash or `max_depth` pulls.
runtime::Task<PulledChain> chain_pull_walk(blockchain::Block block, const std::vector<std::string>& peers,
                                           std::size_t max_depth, std::shared_ptr<storage::Database> db) {
  PulledChain out;
  std::unordered_set<std::string> seen{block.hash};
  std::optional<std::string> link = blockchain::block_parent_link(block);
  out.blocks.push_back(std::move(block));
  out.connected = !link;
  for (std::size_t depth = 0; depth < max_depth; ++depth) {
    if (!link) {
      out.connected = true;
      break;
    }
    const std::string parent = *link;
    if (co_await chain_pull_known(parent, out.blocks.back().slot, db)) {
      out.connected = true;
      break;
    }
    if (!seen.insert(parent).second) break;
    auto fetched = co_await fetch_block_body_by_hash(peers, parent);
    if (!fetched) {
      VLOG_DEBUG(kEngineLogTarget, "[LIVE VOTE BODY] Parent chain pull stopped at missing parent hash {}",
                 hash_prefix(parent, 12));
      break;
    }
    link = blockchain::block_parent_link(*fetched);
    out.blocks.push_back(std::move(*fetched));
  }
  co_return out;
}

// The import phase, oldest first: verification (when a verifier, `db` and the chain state are
// all there) and the import of every block whatever it gave. The count the import accepted.
runtime::Task<std::size_t> chain_pull_import(const std::vector<blockchain::Block>& chain,
                                             std::shared_ptr<storage::Database> db,
                                             std::function<runtime::Task<Status>(const blockchain::Block&)> import_one) {
  const LiveVoteVerifier verify = live_vote_verifier();
  std::size_t imported = 0;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const blockchain::Block& pulled = *it;
    if (verify && db && blockchain::global_blockchain_state()) {
      auto verified = co_await verify(pulled);
      if (verified) {
        record_vote_execution_proof(pulled.slot, pulled.hash, chain_pull_parent_text(pulled));
      } else {
        VLOG_WARN(kEngineLogTarget,
                  "[LIVE VOTE BODY] HTTP body slot {} hash {} failed deterministic verification and remains "
                  "non-votable: {}",
                  pulled.slot, hash_prefix(pulled.hash, 12), verified.error());
      }
    }
    auto result = co_await import_one(pulled);
    if (result) {
      ++imported;
      VLOG_DEBUG(kEngineLogTarget, "[LIVE VOTE BODY] Imported HTTP proposal-chain block slot {} hash {}", pulled.slot,
                 hash_prefix(pulled.hash, 12));
    } else {
      VLOG_DEBUG(kEngineLogTarget, "[LIVE VOTE BODY] Proposal-chain import failed for slot {} hash {}: {}", pulled.slot,
                 hash_prefix(pulled.hash, 12), result.error());
    }
  }
  co_return imported;
}

}  // namespace

std::vector<std::string> sync_http_extra_peers() {
  std::vector<std::string> peers;
  const auto raw = util::env_text("VELTA_SYNC_HTTP_EXTRA_PEERS");
  if (!raw) return peers;
  std::string_view rest(*raw);
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = util::trim_white_space(rest.substr(0, comma));
    if (!entry.empty()) peers.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return peers;
}

bool immediate_http_body_fetch_disabled() {
  const auto text = util::env_text("VELTA_DISABLE_IMMEDIATE_HTTP_BODY_FETCH");
  return text && (*text == "1" || *text == "true" || *text == "TRUE");
}

bool live_vote_http_fetch_allowed(std::uint64_t slot) {
  const auto max_blocks = util::env_unsigned<std::uint64_t>("VELTA_LIVE_VOTE_HTTP_MAX_BLOCKS_BEHIND", 64);
  const auto max_slot_lag = util::env_unsigned<std::uint64_t>("VELTA_LIVE_VOTE_HTTP_MAX_SLOT_LAG", 128);
  const std::uint64_t blocks_behind = std::max(sync::blocks_behind(), sync::sync_blocks_behind_estimate());
  const std::uint64_t latest = metrics::metric_cells().local_latest_slot.load();
  const std::uint64_t slot_lag = latest != 0 && slot > latest ? slot - latest : 0;
  if (blocks_behind <= max_blocks && (latest == 0 || slot_lag <= max_slot_lag)) return true;
  util::throttled_log("live_vote_http_body_fetch_skipped", LIVE_VOTE_SKIP_LOG_WINDOW, [&](std::string_view suffix) {
    VLOG_WARN(kEngineLogTarget,
              "[LIVE VOTE BODY] Skipping immediate HTTP body fetch for slot {} while catch-up owns repair "
              "(blocks_behind={}, slot_lag={}, max_blocks={}, max_slot_lag={}){}",
              slot, blocks_behind, slot_lag, max_blocks, max_slot_lag, suffix);
  });
  return false;
}

bool claim_body_fetch(const std::string& hash) {
  const std::uint64_t now = util::unix_millis();
  const auto window = static_cast<std::uint64_t>(std::chrono::milliseconds(BODY_FETCH_CLAIM_WINDOW).count());
  auto& claims = body_fetch_claims();
  std::lock_guard lock(claims.mutex);
  std::erase_if(claims.claimed_ms, [&](const auto& entry) { return now - std::min(now, entry.second) >= window; });
  return claims.claimed_ms.try_emplace(hash, now).second;
}

runtime::Task<std::optional<blockchain::Block>> fetch_block_body_by_hash(std::vector<std::string> peers,
                                                                        std::string hash) {
  for (const std::string& peer : peers) {
    auto fetched = co_await sync::fetch_block_by_hash(peer, hash);
    if (!fetched) {
      VLOG_DEBUG(kEngineLogTarget, "[LIVE VOTE BODY] Parent body pull by hash {} from {} failed: {}",
                 hash_prefix(hash, 12), peer, fetched.error());
      continue;
    }
    for (auto& block : *fetched) {
      if (block.hash == hash && blockchain::block_has_full_body(block)) co_return std::move(block);
    }
  }
  co_return std::nullopt;
}

runtime::Task<ProposalChainImport> import_proposal_chain(VornicBft* engine, blockchain::Block block,
                                                         std::vector<std::string> peers, std::size_t max_depth) {
  auto walk = chain_pull_walk(std::move(block), peers, max_depth, engine ? engine->db : nullptr);
  PulledChain pulled = co_await std::move(walk);
  if (!engine) co_return ProposalChainImport{0, pulled.connected};
  auto import_one = [engine](const blockchain::Block& b) { return import_proposal(*engine, b, ImportOptions{.suppress_vote = true}); };
  auto imports = chain_pull_import(pulled.blocks, engine->db, import_one);
  co_return ProposalChainImport{co_await std::move(imports), pulled.connected};
}

runtime::Task<ProposalChainImport> import_proposal_chain(EngineHandle engine, blockchain::Block block,
                                                         std::vector<std::string> peers, std::size_t max_depth) {
  std::shared_ptr<storage::Database> db;
  if (engine) db = (co_await engine->read())->db;
  auto walk = chain_pull_walk(std::move(block), peers, max_depth, db);
  PulledChain pulled = co_await std::move(walk);
  if (!engine) co_return ProposalChainImport{0, pulled.connected};
  auto import_one = [engine](const blockchain::Block& b) -> runtime::Task<Status> {
    auto guard = co_await engine->read();
    co_return co_await import_proposal(const_cast<VornicBft&>(*guard), b, ImportOptions{.suppress_vote = true});
  };
  auto imports = chain_pull_import(pulled.blocks, db, import_one);
  co_return ProposalChainImport{co_await std::move(imports), pulled.connected};
}

void request_block_via_gossip(VornicBft& engine, const std::string& hash) {
  blockchain::BlockRequestSender sender = blockchain::block_request_sender();
  if (!sender) return;
  auto send = [](blockchain::BlockRequestSender send_request, std::string wanted) -> runtime::Task<void> {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    auto sent = co_await send_request(std::move(wanted));
    (void)sent;
  };
  spawn_engine_task(engine, send(std::move(sender), hash));
}

}  // namespace velta::vornic
