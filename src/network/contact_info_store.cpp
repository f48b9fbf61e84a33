#include "network/contact_info_store.hpp"

#include "network/gossip_envelope.hpp"
#include "network/peer_manager.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

struct ContactAddresses {
  std::optional<SocketAddr> quic;
  std::optional<SocketAddr> udp;
  std::optional<SocketAddr> http;
  bool trusted = false;  // relay-capable or directly reachable
};

void fold_contact(PeerInfo& record, const ContactAddresses& a) {
  if (a.quic) {
    record.advertised_quic_port = a.quic->port;
    if (a.trusted) record.quic_addr = a.quic;
  }
  if (a.udp) {
    record.advertised_udp_port = a.udp->port;
    record.udp_addr = a.udp;
    if (a.trusted && !record.gossip_state) record.gossip_state = GossipPeerState{*a.udp};
  }
  if (a.http) record.advertised_http_port = a.http->port;
}

}  // namespace

std::optional<SignedContactInfo> upsert_contact_info(PeerManager& manager, SignedContactInfo info) {
  const std::string key = info.pubkey_b58;
  if (!key.empty() && key == manager.identity_key_text()) return std::nullopt;
  if (!verify_contact_info(info)) {
    VLOG_WARN(kPeerManagerLogTarget, "🛑 ContactInfo rejected: bad signature from {}", util::char_prefix(key, 8));
    return std::nullopt;
  }
  auto& peers = manager.peers();
  if (!peers.contains(key) && !manager.has_room_for_new_record()) return std::nullopt;

  auto& store = manager.contacts();
  const std::uint64_t now_ms = util::unix_millis();
  if (auto last = store.last_accepted.get(key)) {
    const std::uint64_t since = now_ms > *last ? now_ms - *last : 0;
    if (since < kContactMinSpacingMs) return std::nullopt;
  }
  if (auto held = store.contact_infos.get(key); held && held->wallclock_ms >= info.wallclock_ms) return std::nullopt;

  store.last_accepted.insert_or_assign(key, now_ms);
  SignedContactInfo accepted = info;
  store.contact_infos.insert_or_assign(key, std::move(info));

  const ContactAddresses addresses{SocketAddr::parse(accepted.quic_addr), SocketAddr::parse(accepted.udp_addr),
                                   SocketAddr::parse(accepted.http_addr),
                                   accepted.relay_capable || accepted.reachability_mode == 1};
  const auto now = manager.now();
  peers.upsert(
      key, [&] { return PeerInfo(key, now); },
      [&](PeerInfo& record) {
        if (!record.validator_pubkey) record.validator_pubkey = key;
        fold_contact(record, addresses);
        record.touch(now);
      });
  VLOG_DEBUG(kPeerManagerLogTarget, "🌐 ContactInfo upserted: pk={}… quic={} udp={}", util::char_prefix(key, 8),
             accepted.quic_addr, accepted.udp_addr);
  return accepted;
}

}  // namespace velta::network
