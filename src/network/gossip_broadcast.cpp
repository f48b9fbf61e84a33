#include "network/gossip_broadcast.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "crypto/blake3.hpp"
#include "network/broadcast_dedupe.hpp"
#include "network/consensus_queue.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_egress.hpp"
#include "network/gossip_envelope.hpp"
#include "network/gossip_fanout.hpp"
#include "network/gossip_kinds.hpp"
#include "network/gossip_quic_send.hpp"
#include "network/gossip_tunables.hpp"
#include "network/peer_breaker.hpp"
#include "network/singletons.hpp"
#include "node/config.hpp"
#include "runtime/timer.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

using BroadcastResult = Result<void, GossipError>;

struct CollectedTargets {
  std::vector<QuicTarget> quic;
  std::vector<UdpTarget> udp;
  std::uint64_t peer_count = 0;
};

std::uint64_t broadcast_whole_ms(runtime::Clock::duration age) {
  if (age.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
}

// Walks the peer table (and a copy of the transport's connection table).
runtime::Task<CollectedTargets> refresh_broadcast_targets(GossipNetworkGDP& network) {
  ConnectionTable transport_table;
  if (auto transport = network.linked_quic_transport()) {
    auto reading = runtime::read_lock_with_timeout(
        transport->active_connections, std::chrono::duration_cast<runtime::Duration>(kTransportTableReadTimeout));
    if (auto table = co_await std::move(reading)) transport_table = **table;
  }
  CollectedTargets out;
  if (!network.peer_manager) co_return out;
  auto& peers = network.peer_manager->peers();
  out.peer_count = peers.size();
  peers.for_each([&](const std::string& id, const PeerInfo& peer) {
    if (!id.starts_with("bootstrap_") && id.find(':') == std::string::npos) {
      if (peer.quic_state && peer.quic_state->connection) {
        out.quic.push_back(QuicTarget{id, peer.quic_state->connection});
      } else if (auto it = transport_table.find(id); it != transport_table.end() && it->second) {
        out.quic.push_back(QuicTarget{id, it->second});
      }
    }
    if (peer.gossip_state) out.udp.push_back(UdpTarget{id, peer.gossip_state->addr});
  });
  co_return out;
}

runtime::Task<CollectedTargets> broadcast_targets(GossipNetworkGDP& network, const boost::asio::any_io_executor& ex) {
  SharedTargetCache& cache = *network.target_cache;
  std::uint64_t age = 0;
  {
    std::shared_lock lock(cache.mutex);
    age = broadcast_whole_ms(runtime::now(ex) - cache.value.refreshed_at);
  }
  if (age >= static_cast<std::uint64_t>(kTargetCacheFreshFor.count())) {
    auto refreshing = refresh_broadcast_targets(network);
    CollectedTargets fresh = co_await std::move(refreshing);
    {
      std::unique_lock lock(cache.mutex);
      cache.value.quic_targets = fresh.quic;
      cache.value.udp_targets = fresh.udp;
      cache.value.peer_count = fresh.peer_count;
      cache.value.refreshed_at = runtime::now(ex);
    }
    VLOG_DEBUG(kNetworkLogTarget, "[QUIC-FIRST] Refreshed cache: QUIC={} UDP={} peers={}", fresh.quic.size(),
               fresh.udp.size(), fresh.peer_count);
    co_return fresh;
  }
  CollectedTargets cached;
  {
    std::shared_lock lock(cache.mutex);
    cached = CollectedTargets{cache.value.quic_targets, cache.value.udp_targets, cache.value.peer_count};
  }
  VLOG_TRACE(kNetworkLogTarget, "[QUIC-FIRST] Using cached targets (age={}ms): QUIC={} UDP={} peers={}", age,
             cached.quic.size(), cached.udp.size(), cached.peer_count);
  co_return cached;
}

Result<Bytes, std::string> encode_broadcast_data(const GossipMessage& message) {
  auto size = gossip_data_encoded_size(message);
  if (!size) return Err(size.error().message);
  Bytes bytes;
  if (auto written = write_gossip_data(bytes, message); !written) return Err(written.error().message);
  return bytes;
}

Result<Bytes, std::string> signed_envelope_bytes(const GossipMessage& message, const PeerManager* peers) {
  if (peers == nullptr || !peers->identity()) return Err(std::string("node key pair unavailable"));
  auto signed_envelope = sign_envelope(new_envelope(message.data), *peers->identity());
  if (!signed_envelope) return Err(signed_envelope.error().message);
  auto encoded = encode_envelope(*signed_envelope);
  if (!encoded) return Err(encoded.error().message);
  return std::move(*encoded);
}

}  // namespace

runtime::Task<BroadcastResult> broadcast_gossip(std::shared_ptr<GossipNetworkGDP> network, GossipMessage message) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::size_t kind = message.data.index();
  const std::string_view kind_name = message_kind_name(kind);
  const auto view = network->stake_view();

  // Consensus egress filter, then the vote announcement.
  auto egress = pass_consensus_egress(*view, kind);
  if (!co_await std::move(egress)) co_return BroadcastResult{};
  if (const auto* vote = std::get_if<gossip::Vote>(&message.data)) announce_vote_broadcast(vote->vote);

  // De-duplication on the digest of the data alone.
  const std::uint64_t window = dedupe_window_ms();
  auto data = encode_broadcast_data(message);
  if (!data) co_return Err(GossipError::serialization_failed(data.error()));
  const Hash32 digest = crypto::blake3(*data);
  const auto attempted_at = runtime::now(ex);
  VLOG_TRACE(kNetworkLogTarget, "[BROADCAST ATTEMPT] Type: {}, Hash: {}...", kind_name,
             util::hex_encode(ByteView(digest.data(), 8)));
  auto& dedupe = GOSSIP_DEDUPE_CACHE();
  if (kind != kinds::kTx) {
    if (auto age = dedupe.check_and_record(digest, attempted_at, window)) {
      VLOG_TRACE(kNetworkLogTarget, "[GOSSIP DEDUPE] Suppressing duplicate {} within {}ms window (last broadcast: {}ms ago)",
                 kind_name, window, *age);
      co_return BroadcastResult{};
    }
  }
  dedupe.prune(attempted_at, window);

  // Targets.
  auto collecting = broadcast_targets(*network, ex);
  CollectedTargets targets = co_await std::move(collecting);
  if (targets.quic.empty() && targets.udp.empty()) {
    if (targets.peer_count > 0) {
      VLOG_ERROR(kNetworkLogTarget, "[BROADCAST DEBUG] {} peers in cache, but NONE have QUIC or UDP connections",
                 targets.peer_count);
    }
    if (kind == kinds::kTx) {
      VLOG_WARN(kNetworkLogTarget, "[TX BROADCAST FAIL] No QUIC or UDP endpoints for {} peers", targets.peer_count);
    } else {
      VLOG_DEBUG(kNetworkLogTarget, "gossip broadcast: no QUIC or UDP endpoints; skipping");
    }
    co_return BroadcastResult{};
  }
  const std::size_t fanout = gossip_fanout_size(
      std::max<std::size_t>({targets.quic.size(), targets.udp.size(), static_cast<std::size_t>(targets.peer_count)}));
  if (kind == kinds::kTx) {
    VLOG_INFO(kNetworkLogTarget, "[TX BROADCAST] Broadcasting Tx to {} QUIC and {} UDP peers (Fanout={})",
              targets.quic.size(), targets.udp.size(), fanout);
  }

  // One signed envelope and its datagram.
  const bool had_udp = !targets.udp.empty();
  auto envelope = signed_envelope_bytes(message, network->peer_manager.get());
  if (!envelope) co_return Err(GossipError::serialization_failed(envelope.error()));
  const auto udp_path = network->udp_path();
  const Bytes datagram = udp_path && udp_path->frame ? udp_path->frame(*envelope) : Bytes{};

  // Transports.
  const bool udp_allowed = udp_gossip_allowed();
  TransportChoice choice = select_transports(kind, targets.quic.empty(), udp_allowed);
  if (!udp_path) choice.use_udp = false;
  if (kind == kinds::kVote && udp_allowed && targets.quic.empty()) {
    VLOG_DEBUG(kNetworkLogTarget, "[UDP FALLBACK] No QUIC peers available; sending vote via UDP");
  }
  if (kind == kinds::kVote && choice.use_udp) {
    VLOG_INFO(kNetworkLogTarget, "[UDP VOTE SEND] Sending vote via UDP to {} peers (dual-path=true)",
              targets.udp.size());
  }

  // Validator filter, stake order and the fan-out cut.
  auto staking = build_stake_map(*view);
  const TargetStakes stakes(co_await std::move(staking), *view);
  if (kind == kinds::kVote && network->config) add_bootstrap_vote_targets(targets.udp, network->config->bootstrap_nodes);
  filter_fanout_targets(targets.quic, targets.udp, stakes, kind_name);
  const auto* shred = std::get_if<gossip::ShredData>(&message.data);
  order_fanout_targets(targets.quic, targets.udp, stakes, shred != nullptr && !shred->shred.is_data);
  targets.quic.resize(std::min(targets.quic.size(), fanout));
  std::unordered_map<std::string, SocketAddr> udp_addr_of;
  for (const auto& t : targets.udp) udp_addr_of[t.node_id] = t.addr;
  if (kind != kinds::kVote) targets.udp.resize(std::min(targets.udp.size(), fanout));
  std::vector<runtime::OneShotReceiver<SendResult>> sends;
  sends.reserve(targets.quic.size() + targets.udp.size());

  // Consensus messages without a QUIC peer wait for the next connection. The queued copy must
  // not meet its own digest when the flush sends it again.
  if (choice.use_quic && targets.quic.empty() && kinds::kQueued[kind] && !(choice.use_udp && had_udp)) {
    dedupe.forget(digest);
    auto queueing = enqueue_consensus_message(*network, message);
    co_await std::move(queueing);
  }

  runtime::TaskGroup& group = network->send_tasks(ex);
  if (choice.use_quic) {
    std::erase_if(targets.quic, [&](const QuicTarget& t) {
      if (!breaker_is_open(t.node_id, runtime::now(ex))) return false;
      VLOG_DEBUG(kNetworkLogTarget, "[BREAKER] Skipping QUIC fanout to {} (circuit tripped)",
                 std::string_view(t.node_id).substr(0, 12));
      return true;
    });
    const auto open_timeout = read_millis_tunable(kQuicStreamOpenTimeout);
    const auto write_timeout = read_millis_tunable(kQuicStreamWriteTimeout);
    const bool fallback_ok = udp_gossip_allowed() && kinds::kCritical[kind];
    for (const auto& t : targets.quic) {
      auto permits = take_send_budgets(QUIC_FANOUT_BUDGET(), PEER_FANOUT_BUDGETS(), t.node_id, kind_name);
      if (!permits) continue;
      QuicSendInputs in;
      in.payload = *envelope;
      in.peer_id = t.node_id;
      in.datagram = datagram;
      if (auto it = udp_addr_of.find(t.node_id); it != udp_addr_of.end()) in.udp_addr = it->second;
      in.permits = std::move(permits);
      in.connection = t.connection;
      in.udp = udp_path;
      in.peers = network->peer_manager;
      in.target_cache = network->target_cache;
      in.kind_name = kind_name;
      in.open_timeout = open_timeout;
      in.write_timeout = write_timeout;
      in.udp_fallback_ok = fallback_ok;
      sends.push_back(spawn_send_task(group, send_quic_fanout(std::move(in))));
    }
  }
  if (choice.use_udp) {
    if (datagram.size() > kUdpDatagramLimit) {
      VLOG_DEBUG(kNetworkLogTarget,
                 "[UDP SIZE GATE] {} payload ({} bytes) exceeds UDP limit ({} bytes) — skipping UDP broadcast to {} "
                 "peers. Delivery relies on QUIC.",
                 kind_name, datagram.size(), kUdpDatagramLimit, targets.udp.size());
    } else if (udp_path->send_task) {
      for (const auto& t : targets.udp) sends.push_back(spawn_send_task(group, udp_path->send_task(datagram, t.node_id, t.addr)));
    }
  }

  VLOG_DEBUG(kNetworkLogTarget, "[BROADCAST_GOSSIP] Total tasks: {}, Payload: {}", sends.size(), kind_name);
  if (sends.empty()) {
    VLOG_DEBUG(kNetworkLogTarget, "gossip broadcast: no eligible targets for this payload; skipping");
  } else {
    group.try_spawn(join_gossip_fanout(std::move(sends), std::string(kind_name)));
  }
  co_return BroadcastResult{};
}

runtime::Task<BroadcastResult> broadcast_gossip(GossipMessage message) {
  auto network = try_get_gossip_network();
  if (!network) co_return Err(GossipError::no_peers_available());
  auto sending = broadcast_gossip(std::move(network), std::move(message));
  co_return co_await std::move(sending);
}

}  // namespace velta::network
