#include "network/peer_snapshot.hpp"

#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "network/peer_manager.hpp"
#include "runtime/timer.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

std::shared_ptr<PeerSnapshotCache>& peer_snapshot_cell() {
  static std::shared_ptr<PeerSnapshotCache> cell;
  return cell;
}
std::mutex& peer_snapshot_cell_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string> snapshot_addr_text(const std::optional<SocketAddr>& addr) {
  if (!addr) return std::nullopt;
  return addr->to_string();
}

}  // namespace

std::shared_ptr<PeerSnapshotCache> peer_snapshot_cache() {
  std::lock_guard lock(peer_snapshot_cell_mutex());
  return peer_snapshot_cell();
}

std::shared_ptr<PeerSnapshotCache> install_peer_snapshot_cache() {
  std::lock_guard lock(peer_snapshot_cell_mutex());
  auto& cell = peer_snapshot_cell();
  if (!cell) cell = std::make_shared<PeerSnapshotCache>();
  return cell;
}

PeerSnapshot collect_peer_snapshot(PeerManager& manager, std::int64_t wall_secs) {
  const auto now = manager.now();
  PeerSnapshot out;
  out.entries.reserve(manager.peers().size());
  manager.peers().for_each([&](const std::string&, const PeerInfo& p) {
    const bool connected = p.is_connected(now);
    const auto seen = p.last_seen();
    const auto since = now > seen ? now - seen : PeerClock::duration::zero();
    const auto last_seen_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    const std::int32_t score = p.score.load();
    const std::uint64_t best = p.best_block_index.load();
    if (connected) ++out.connected_count;
    if (last_seen_secs > kPeerSnapshotRetentionSecs && !connected && score <= 0 && best == 0) return;
    PeerSnapshotEntry e;
    e.node_id = p.node_id;
    e.address = p.quic_state     ? p.quic_state->addr.to_string()
                : p.gossip_state ? p.gossip_state->addr.to_string()
                                 : std::string("unknown");
    e.quic_addr = snapshot_addr_text(p.quic_addr);
    e.udp_addr = snapshot_addr_text(p.udp_addr);
    e.last_seen_secs = last_seen_secs;
    e.best_block_index = best;
    e.advertised_http_port = p.advertised_http_port;
    e.score = score;
    e.connected = connected;
    e.has_quic_state = p.quic_state.has_value();
    e.has_gossip_state = p.gossip_state.has_value();
    e.has_quic_connection = p.quic_state && p.quic_state->connection != nullptr;
    out.entries.push_back(std::move(e));
  });
  out.peer_count = out.entries.size();
  out.updated_at_secs = wall_secs;
  return out;
}

runtime::Task<Result<void, std::string>> build_peer_snapshot(PeerManager& manager, PeerSnapshotCache& cache) {
  PeerSnapshot next = collect_peer_snapshot(manager, static_cast<std::int64_t>(util::unix_seconds()));
  {
    auto guard = co_await cache.snapshot.write();
    *guard = std::move(next);
  }
  co_return Result<void, std::string>{};
}

runtime::Task<void> peer_snapshot_task(std::shared_ptr<PeerManager> manager) {
  std::shared_ptr<PeerSnapshotCache> cache = manager->snapshot_cache();
  auto first = co_await build_peer_snapshot(*manager, *cache);
  if (!first) VLOG_WARN(kPeerManagerLogTarget, "⚠️ Failed to build initial peer snapshot: {}", first.error());
  runtime::Interval interval(co_await boost::asio::this_coro::executor, kPeerSnapshotPeriod,
                             runtime::MissedTicks::burst);
  for (;;) {
    co_await interval.tick();
    auto built = co_await build_peer_snapshot(*manager, *cache);
    if (!built) VLOG_WARN(kPeerManagerLogTarget, "⚠️ Peer snapshot refresh failed: {}", built.error());
  }
}

}  // namespace velta::network
