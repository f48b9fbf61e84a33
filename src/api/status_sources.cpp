#include "api/status_sources.hpp"

#include <chrono>
#include <limits>

#include "consensus/vote_gate.hpp"
#include "genesis/genesis_hash.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_snapshot.hpp"
#include "network/singletons.hpp"
#include "node/config_cache.hpp"
#include "node/node_id.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/ledger_reads.hpp"
#include "sync/sync_status.hpp"
#include "util/clock.hpp"
#include "validator/node_accessors.hpp"

namespace velta::api {

StatusSources StatusSources::process() {
  StatusSources s;
  s.chain = ChainSources::process();
  s.peer_manager = []() -> std::shared_ptr<network::PeerManager> {
    auto gossip = network::try_get_gossip_network();
    return gossip ? gossip->peer_manager : nullptr;
  };
  s.peer_snapshot = []() -> runtime::Task<std::optional<PeerSnapshotView>> {
    auto cache = network::peer_snapshot_cache();
    if (!cache) co_return std::nullopt;
    PeerSnapshotView view;
    {
      auto snapshot = co_await cache->snapshot.read();
      view.built_at_secs = snapshot->updated_at_secs;
      view.total = snapshot->peer_count;
      view.connected = snapshot->connected_count;
      view.entries.reserve(snapshot->entries.size());
      for (const auto& e : snapshot->entries) {
        view.entries.push_back(PeerSnapshotEntry{e.node_id, e.quic_addr, e.udp_addr, e.last_seen_secs, e.connected,
                                                 e.address, e.best_block_index, e.score, e.has_quic_state,
                                                 e.has_gossip_state, e.has_quic_connection});
      }
    }
    co_return view;
  };
  s.stored_latest_hash = []() -> runtime::Task<std::optional<std::string>> {
    std::shared_ptr<const storage::Database> db = storage::global_database();
    if (!db) co_return std::nullopt;
    auto job = [db] { return storage::read_meta_latest_block_hash(*db); };
    auto hash = co_await runtime::run_blocking(std::move(job));
    if (!hash || hash->empty()) co_return std::nullopt;
    co_return std::move(*hash);
  };
  s.sync_view = [] {
    const validator::SyncStatusRecord record = validator::sync_status_record();
    CachedSyncView view{record.highest_peer_slot, record.highest_peer_height, record.in_sync, record.slots_behind,
                        record.blocks_behind, 0};
    if (record.age_secs != std::numeric_limits<std::uint64_t>::max()) {
      const std::uint64_t now = validator::unix_now_secs();
      view.updated_at_secs = now > record.age_secs ? now - record.age_secs : 0;
    }
    return view;
  };
  s.production_gate = [] { return ProductionGateReading{}; };
  s.sync_lease_active = [] { return sync::check_sync_lease(); };
  s.initial_catchup_active = [] { return false; };
  s.genesis_hash = [] { return genesis::runtime_genesis_hash(); };
  s.config = []() -> const node::NodeConfig& { return node::config_or_default(); };
  s.node_id = [] { return node::get_node_id(); };
  s.registered_stake = [](const std::string& id) { return registered_validator_stake(id); };
  s.vote_gate = [] { return consensus::vote_gate_open(); };
  s.now_secs = [] {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  s.finality_progress = [] {
    return std::optional<vornic::FinalityProgress::Reading>(vornic::finality_progress().read(util::monotonic_now()));
  };
  return s;
}

std::uint64_t registered_validator_stake(const std::string& node_id) {
  return consensus::stored_validator_total_stake(node_id);
}

std::optional<std::string> peer_http_url(const std::optional<std::string>& quic_ip,
                                         std::optional<std::uint16_t> quic_port,
                                         const std::optional<std::string>& udp_ip,
                                         std::optional<std::uint16_t> advertised_http_port) {
  const std::optional<std::string>& ip = quic_ip ? quic_ip : udp_ip;
  if (!ip) return std::nullopt;
  std::optional<std::uint32_t> port;
  if (advertised_http_port && *advertised_http_port >= 1024) {
    port = *advertised_http_port;
  } else if (quic_port) {
    switch (*quic_port) {
      case 8896: port = 8080; break;
      case 8897: port = 8081; break;
      case 8898: port = 8082; break;
      case 9000: port = 8899; break;
      case 9001: port = 8901; break;
      case 9002: port = 8902; break;
      case 9003: port = 8903; break;
      default:
        if (*quic_port >= 100) port = *quic_port - 100u;
    }
  }
  if (!port || *port < 1024) return std::nullopt;
  return "http://" + *ip + ":" + std::to_string(*port);
}

}  // namespace velta::api
