#include "network/peer_store.hpp"

#include <exception>

#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::network {

std::optional<codec::SocketAddress> stored_socket_address(const std::optional<SocketAddr>& addr) {
  if (!addr) return std::nullopt;
  codec::SocketAddress out;
  out.port = addr->port;
  if (addr->ip.is_v4()) {
    out.ip = addr->ip.v4_bytes();
  } else {
    out.ip = addr->ip.v6_bytes();
  }
  return out;
}

std::optional<SocketAddr> socket_addr_from_stored(const std::optional<codec::SocketAddress>& addr) {
  if (!addr) return std::nullopt;
  SocketAddr out;
  out.port = addr->port;
  if (const auto* v4 = std::get_if<std::array<std::uint8_t, 4>>(&addr->ip)) {
    out.ip = IpAddr::v4(*v4);
  } else {
    out.ip = IpAddr::v6(std::get<std::array<std::uint8_t, 16>>(addr->ip));
  }
  return out;
}

std::vector<blockchain::StoredPeer> stored_peer_list(PeerManager& manager) {
  const auto now = manager.now();
  std::vector<blockchain::StoredPeer> out;
  manager.peers().for_each([&](const std::string&, const PeerInfo& p) {
    const auto seen = p.last_seen();
    const auto since = now > seen ? now - seen : PeerClock::duration::zero();
    out.push_back(blockchain::StoredPeer{
        p.node_id, stored_socket_address(p.quic_addr), stored_socket_address(p.udp_addr),
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count())});
  });
  return out;
}

std::unordered_map<std::string, PeerInfo> peers_from_stored(const std::vector<blockchain::StoredPeer>& stored,
                                                            PeerClock::time_point now) {
  const auto booted_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::unordered_map<std::string, PeerInfo> out;
  out.reserve(stored.size());
  for (const auto& s : stored) {
    PeerInfo info(s.node_id, now);
    info.quic_addr = socket_addr_from_stored(s.quic_addr);
    info.udp_addr = socket_addr_from_stored(s.udp_addr);
    if (s.last_seen_secs <= booted_secs) {
      info.touch(now - std::chrono::seconds(static_cast<std::int64_t>(s.last_seen_secs)));
    }
    out.insert_or_assign(s.node_id, std::move(info));
  }
  return out;
}

runtime::Task<std::unordered_map<std::string, PeerInfo>> load_peers(std::shared_ptr<storage::Store> store,
                                                                     PeerClock::time_point now) {
  if (!store) co_return std::unordered_map<std::string, PeerInfo>{};
  auto read = [store] { return store->get(store->cf(storage::DEFAULT_CF), kStoredPeersKey); };
  auto value = co_await runtime::run_blocking(std::move(read));
  if (!value || !*value) co_return std::unordered_map<std::string, PeerInfo>{};
  auto stored = blockchain::decode_stored_peers(**value);
  if (!stored) co_return std::unordered_map<std::string, PeerInfo>{};
  co_return peers_from_stored(*stored, now);
}

runtime::Task<void> save_peers(PeerManager& manager, std::shared_ptr<storage::Store> store) {
  std::vector<blockchain::StoredPeer> list = stored_peer_list(manager);
  std::string keys = "[";
  for (const auto& p : list) {
    if (keys.size() > 1) keys += ", ";
    keys += '"' + p.node_id + '"';
  }
  keys += ']';
  VLOG_INFO(kPeerManagerLogTarget, "[PeerManager] Saving peers to DB: {}", keys);
  if (!store) co_return;
  auto job = [list = std::move(list), store] {
    Bytes bytes;
    try {
      bytes = blockchain::encode_stored_peers(list);
    } catch (const std::exception& e) {
      VLOG_ERROR(kPeerManagerLogTarget, "[PeerManager] Failed to serialize peers: {}", e.what());
      return;
    }
    if (auto st = store->put(store->cf(storage::DEFAULT_CF), kStoredPeersKey, bytes); !st) {
      VLOG_ERROR(kPeerManagerLogTarget, "[PeerManager] Failed to save peers to database: {}", st.error());
    }
  };
  try {
    co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception&) {
    // The job's own failure is ignored; a cancellation still ends the caller.
    if (runtime::is_cancellation(std::current_exception())) throw;
  }
}

void put_peers_in_batch(storage::WriteBatch& batch, Bytes encoded) {
  // A put without a family handle goes to the default family.
  batch.put(nullptr, kStoredPeersKey, encoded);
}

}  // namespace velta::network
