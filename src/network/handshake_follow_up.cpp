#include "network/handshake_follow_up.hpp"

#include <algorithm>

#include "network/peer_admission.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {

namespace {

IpAddr scope_free(const IpAddr& ip) { return ip.without_scope(); }

bool record_names_ip(const std::string& key, const PeerInfo& record, const IpAddr& ip) {
  if (bootstrap_key_matches_ip(key, ip)) return true;
  if (record.quic_state && record.quic_state->addr.ip == ip) return true;
  return record.quic_addr && record.quic_addr->ip == ip;
}

}  // namespace

void apply_handshake_endpoints(PeerInfo& record, const IpAddr& ip, std::uint16_t quic_port, std::uint16_t udp_port,
                               std::uint16_t http_port) {
  const IpAddr addr = scope_free(ip);
  record.quic_addr = SocketAddr{addr, quic_port};
  if (!record.udp_addr) record.udp_addr = SocketAddr{addr, udp_port};
  record.advertised_quic_port = quic_port;
  record.advertised_udp_port = udp_port;
  record.advertised_http_port = http_port;
}

std::size_t link_records_to_validator(PeerManager& peers, const std::string& peer_id, const IpAddr& ip,
                                      std::string_view side) {
  std::size_t linked = 0;
  const auto now = peers.now();
  peers.peers().retain([&](const std::string& key, PeerInfo& record) {
    if (key == peer_id || !record_names_ip(key, record, ip)) return true;
    if (record.validator_pubkey == peer_id) return true;
    record.validator_pubkey = peer_id;
    record.touch(now);
    ++linked;
    VLOG_INFO(kHandshakeLogTarget, "🔗 [HANDSHAKE-LINK] {}: linked '{}' -> validator '{}' (ip={})", side,
              util::char_prefix(key, 24), util::char_prefix(peer_id, 8), ip.to_string());
    return true;
  });
  return linked;
}

SocketAddr register_handshake_peer(PeerManager& peers, const std::string& peer_id, const SocketAddr& peer_addr,
                                   const HandshakeResponse& response) {
  const std::uint16_t port = response.quic_port != 0 ? response.quic_port : peer_addr.port;
  const SocketAddr dial = choose_dial_addr(peer_addr, response.advertised_addr, port);
  peers.peers().update(peer_id, [&](PeerInfo& record) {
    apply_handshake_endpoints(record, dial.ip, port, response.udp_port, response.http_port);
  });
  peers.peers().upsert(
      peer_id, [&] { return PeerInfo(peer_id, peers.now()); },
      [&](PeerInfo& record) {
        if (!record.validator_pubkey) record.validator_pubkey = peer_id;
      });
  link_records_to_validator(peers, peer_id, peer_addr.ip, "Client");
  VLOG_INFO(kHandshakeLogTarget,
            "🔗 [CLIENT HANDSHAKE] Registered peer {} with QUIC address {} (adv quic_port={}, udp_port={}, "
            "http_port={})",
            peer_id, dial.to_string(), port, response.udp_port, response.http_port);
  return dial;
}

void record_handshake_client(PeerManager& peers, const std::string& peer_id, const SocketAddr& dial_addr,
                             const HandshakeRequest& request, std::uint64_t stake) {
  peers.peers().upsert(
      peer_id, [&] { return PeerInfo(peer_id, peers.now()); },
      [&](PeerInfo& record) {
        apply_handshake_endpoints(record, dial_addr.ip, dial_addr.port, request.udp_port, request.http_port);
        if (stake > 0 || request.node_role == NodeRole::Validator) record.validator_pubkey = peer_id;
        if (stake > 0 && record.qos_bucket) {
          std::lock_guard lock(record.qos_bucket->mutex);
          auto& bucket = record.qos_bucket->bucket;
          const bool small = stake <= kQosStakeThreshold;
          bucket.capacity = small ? 10'000'000.0 : 50'000'000.0;
          bucket.refill_rate = small ? 2'000'000.0 : 10'000'000.0;
          bucket.tokens = std::min(bucket.tokens, bucket.capacity);
        }
      });
}

runtime::Task<void> server_follow_up(std::string peer_id, SocketAddr dial_addr, bool is_validator,
                                     std::shared_ptr<PeerManager> peers, StorageHandle storage,
                                     std::shared_ptr<const HandshakeContext> ctx) {
  if (peers) (void)co_await register_connection(peers, storage, peer_id, dial_addr, nullptr, true);
  if (ctx->flush_consensus_queue) co_await ctx->flush_consensus_queue();
  if (is_validator) VLOG_INFO(kHandshakeLogTarget, "🔍 (Server) Peer {} is a validator (not auto-registering)", peer_id);
  if (ctx->server_validator_broadcast) co_await ctx->server_validator_broadcast();
}

}  // namespace velta::network
