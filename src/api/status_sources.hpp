#pragma once
// What the health report and the node status read besides the chain and the engine, each
// through a replaceable source (ChainSources explains the convention). Sources whose owner
// is not built yet give their absent form: a never-updated cached sync view, a never-recorded
// production gate.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/chain_sources.hpp"
#include "node/config.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/finality_progress.hpp"

namespace velta::network {
class PeerManager;
}

namespace velta::api {

// One entry of the peer snapshot cache.
struct PeerSnapshotEntry {
  std::string id;
  std::optional<std::string> quic;
  std::optional<std::string> udp;
  std::uint64_t last_seen_secs = 0;
  bool connected = false;
  std::string address;  // the QUIC state's address, else the gossip state's, else "unknown"
  std::uint64_t best_block_index = 0;
  std::int32_t score = 0;
  bool has_quic_state = false;
  bool has_gossip_state = false;
  bool has_quic_connection = false;  // open or not
};

// The peer snapshot cache's record; `built_at_secs` 0 until its first build.
struct PeerSnapshotView {
  std::int64_t built_at_secs = 0;
  std::uint64_t total = 0;
  std::uint64_t connected = 0;
  std::vector<PeerSnapshotEntry> entries;
};

// The figures the sync code's peer status check keeps; `updated_at_secs` 0 until the first.
struct CachedSyncView {
  std::uint64_t best_peer_slot = 0;
  std::uint64_t best_peer_block_height = 0;
  bool synced = false;
  std::uint64_t slots_behind = 0;
  std::uint64_t blocks_behind = 0;
  std::uint64_t updated_at_secs = 0;
};

// The block-production gate's last blocks-behind reading and its Unix second (0: never).
struct ProductionGateReading {
  std::uint64_t blocks_behind = 0;
  std::uint64_t recorded_at_secs = 0;
};

struct StatusSources {
  ChainSources chain;
  std::function<std::shared_ptr<network::PeerManager>()> peer_manager;
  // Nothing while the cache does not exist; otherwise its record, read under its lock.
  std::function<runtime::Task<std::optional<PeerSnapshotView>>()> peer_snapshot;
  // The stored latest block hash (meta_cf); empty source while no node state exists.
  std::function<runtime::Task<std::optional<std::string>>()> stored_latest_hash;
  std::function<CachedSyncView()> sync_view;
  std::function<ProductionGateReading()> production_gate;
  std::function<bool()> sync_lease_active;
  std::function<bool()> initial_catchup_active;
  std::function<std::string()> genesis_hash;
  std::function<const node::NodeConfig&()> config;
  std::function<std::string()> node_id;
  std::function<std::uint64_t(const std::string& node_id)> registered_stake;
  std::function<bool()> vote_gate;
  std::function<std::int64_t()> now_secs;
  // The finalized slot's progress; nothing (or an empty source) while it is not tracked.
  std::function<std::optional<vornic::FinalityProgress::Reading>()> finality_progress;

  static StatusSources process();
};

// The stake registered for `node_id` (stakes "val_total:", genesis, configuration), 0 below
// the minimum validator stake.
std::uint64_t registered_validator_stake(const std::string& node_id);

// "http://{ip}:{port}" of a peer: the IP of its QUIC address, else its UDP address; the
// advertised HTTP port when at least 1024, else derived from the QUIC port (8896..8898 give
// 8080..8082, 9000 gives 8899, 9001..9003 give 8901..8903, any other port of at least 100
// that port minus 100); nothing below 1024.
std::optional<std::string> peer_http_url(const std::optional<std::string>& quic_ip,
                                         std::optional<std::uint16_t> quic_port,
                                         const std::optional<std::string>& udp_ip,
                                         std::optional<std::uint16_t> advertised_http_port);

}  // namespace velta::api
