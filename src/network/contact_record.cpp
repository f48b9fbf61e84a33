#include "network/contact_record.hpp"

#include <algorithm>
#include <tuple>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "crypto/ed25519.hpp"
#include "network/contact_info_store.hpp"
#include "network/gossip_broadcast.hpp"
#include "network/gossip_envelope.hpp"
#include "network/private_ranges.hpp"
#include "network/socket_addr_asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {

SignedContactInfo SignedContactInfo::new_signed(const crypto::Ed25519KeyPair& key_pair, std::string quic_addr,
                                                std::string udp_addr, std::string http_addr,
                                                std::uint16_t shred_version, bool relay_capable,
                                                std::uint8_t reachability_mode,
                                                std::optional<std::uint64_t> wallclock_ms) {
  SignedContactInfo info;
  info.pubkey_b58 = util::base58_encode(key_pair.public_key);
  info.quic_addr = std::move(quic_addr);
  info.udp_addr = std::move(udp_addr);
  info.http_addr = std::move(http_addr);
  info.shred_version = shred_version;
  info.wallclock_ms = wallclock_ms ? *wallclock_ms : util::unix_millis();
  info.relay_capable = relay_capable;
  info.reachability_mode = reachability_mode;
  info.resign(key_pair);
  return info;
}

void SignedContactInfo::resign(const crypto::Ed25519KeyPair& key_pair) {
  signature_b58 = util::base58_encode(crypto::ed25519_sign(key_pair, contact_info_signing_bytes(*this)));
}

std::string_view reachability_mode_text(std::uint8_t mode) {
  return mode < kReachabilityModeTexts.size() ? kReachabilityModeTexts[mode] : kReachabilityModeTexts[0];
}

namespace {

constexpr const char* kContactLog = "velta_blockchain::network::net_init";

// The endpoint a cycle offers.
struct ContactEndpoint {
  IpAddr ip;
  std::uint16_t quic = 0;
  std::uint16_t udp = 0;
  std::uint16_t http = 0;
  bool explicit_text = false;
};

using PublishedSnapshot = std::tuple<std::string, std::string, std::string, bool, std::uint8_t>;

struct ContactLoopState {
  std::optional<IpAddr> last_direct_ip;
  std::optional<runtime::Clock::time_point> last_stun_run;
  std::optional<PublishedSnapshot> last_published;
  std::optional<std::string> last_relay_via;
  std::optional<runtime::Clock::time_point> last_broadcast;
  std::shared_ptr<const StunSettings> stun_settings;
  SocketAddr stun_fallback;
};

std::optional<std::string> contact_endpoint_text(const ContactLoopSettings& settings, const EnvRead& env) {
  if (auto from_env = env("PUBLIC_ENDPOINT")) {
    const std::string_view trimmed = util::trim_white_space(*from_env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (settings.public_endpoint) {
    const std::string_view trimmed = util::trim_white_space(*settings.public_endpoint);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string contact_addr(const IpAddr& ip, std::uint16_t port) { return SocketAddr{ip, port}.to_string(); }

// The start of a cycle: the endpoint the node offers, if any.
runtime::Task<std::optional<ContactEndpoint>> contact_choose_endpoint(const ContactLoopSettings& settings,
                                                                      const ContactLoopServices& services,
                                                                      ContactLoopState& state, std::uint8_t mode) {
  if (auto text = contact_endpoint_text(settings, services.env)) {
    auto parse = [&services, text = *text, udp = settings.udp_port, quic = settings.quic_port] {
      return services.parse_endpoint(text, udp, quic);
    };
    const auto parsed = co_await runtime::run_blocking(std::move(parse));
    if (parsed) {
      std::uint16_t http = settings.http_port;
      if (auto env_http = services.env("PUBLIC_HTTP_PORT")) {
        http = util::parse_unsigned<std::uint16_t>(*env_http).value_or(http);
      }
      co_return ContactEndpoint{parsed->ip, parsed->quic_port, parsed->udp_port, http, true};
    }
    VLOG_WARN(kContactLog, "🌐 ContactInfo: invalid PUBLIC_ENDPOINT '{}'; falling back to STUN/relay", *text);
  }
  if (mode != kReachabilityDirect) co_return std::nullopt;
  const auto now = runtime::now(co_await boost::asio::this_coro::executor);
  if (!state.last_stun_run || now - *state.last_stun_run >= kContactStunSpacing) {
    auto resolving = services.stun(state.stun_settings, state.stun_fallback);
    const SocketAddr found = co_await std::move(resolving);
    state.last_stun_run = runtime::now(co_await boost::asio::this_coro::executor);
    if (is_publicly_routable(to_asio_address(found.ip))) {
      state.last_direct_ip = found.ip;
    } else {
      VLOG_DEBUG(kContactLog, "🌐 STUN returned non-routable address {}; will use relay-only ContactInfo if possible",
                 found.to_string());
    }
  }
  if (!state.last_direct_ip) co_return std::nullopt;
  co_return ContactEndpoint{*state.last_direct_ip, settings.quic_port, settings.udp_port, settings.http_port, false};
}

GossipMessage contact_gossip(const std::string& node_id, GossipMessageData data) {
  GossipMessage message;
  message.protocol_version = 1;
  message.sender = node_id;
  message.data = std::move(data);
  message.ttl = kContactGossipTtl;
  return message;
}

// The end of a cycle: the route advertisement after a broadcast attempt.
runtime::Task<void> contact_route_advert(const ContactLoopSettings& settings, const ContactLoopServices& services,
                                         const std::string& node_id, const SignedContactInfo& record,
                                         bool has_direct) {
  std::optional<std::string> direct;
  if (has_direct) direct = record.quic_addr;
  const auto bound = services.bound_interface_ip();
  const std::string lan = fmt::format("{}:{}", bound ? bound->to_string() : std::string("127.0.0.1"), settings.quic_port);
  std::vector<std::string> relays = services.relay_candidates(4);
  if (record.relay_via && std::find(relays.begin(), relays.end(), *record.relay_via) == relays.end()) {
    relays.push_back(*record.relay_via);
  }
  const bool reachable = !relays.empty() || has_direct;
  RouteAdvertisementV3 advert = sign_route_advertisement(*settings.identity, std::move(direct), lan, std::move(relays), reachable);
  auto sending = services.broadcast(contact_gossip(node_id, gossip::RouteAdvertV3{std::move(advert)}));
  auto sent = co_await std::move(sending);
  if (!sent) VLOG_DEBUG(kContactLog, "🌐 RouteAdvertV3 broadcast failed (non-fatal): {}", sent.error());
}

runtime::Task<void> contact_cycle(const ContactLoopSettings& settings, const ContactLoopServices& services,
                                  const std::string& node_id, ContactLoopState& state) {
  const std::uint8_t mode = services.reachability_mode();
  auto choosing = contact_choose_endpoint(settings, services, state, mode);
  const std::optional<ContactEndpoint> endpoint = co_await std::move(choosing);

  std::string quic_addr;
  std::string udp_addr;
  std::string http_addr;
  if (endpoint) {
    quic_addr = contact_addr(endpoint->ip, endpoint->quic);
    udp_addr = contact_addr(endpoint->ip, endpoint->udp);
    http_addr = contact_addr(endpoint->ip, endpoint->http);
  }
  SignedContactInfo record =
      SignedContactInfo::new_signed(*settings.identity, quic_addr, udp_addr, http_addr, kContactShredVersion,
                                    services.relay_capable(), mode, services.wallclock_ms());

  const bool relay_needed =
      !endpoint || !(mode == 0 || mode == kReachabilityDirect || (mode == kReachabilityBehindNat && endpoint->explicit_text));
  if (relay_needed) {
    const auto candidates = services.relay_candidates(1);
    if (!candidates.empty()) {
      record.relay_via = candidates.front();
      VLOG_DEBUG(kContactLog, "🔀 ContactInfo: advertising relay_via={}… (mode={})",
                 util::char_prefix(*record.relay_via, 8), reachability_mode_text(mode));
    }
    record.resign(*settings.identity);
  }
  if (!endpoint && !record.relay_via) {
    VLOG_DEBUG(kContactLog, "🌐 ContactInfo: no direct endpoint and no relay candidate yet; waiting");
    co_return;
  }
  services.upsert(record);

  const auto now = runtime::now(co_await boost::asio::this_coro::executor);
  const PublishedSnapshot snapshot{record.quic_addr, record.udp_addr, record.http_addr, record.relay_capable,
                                   record.reachability_mode};
  const bool changed = !state.last_published || *state.last_published != snapshot;
  const bool relay_changed = record.relay_via != state.last_relay_via;
  const bool keepalive_due = !state.last_broadcast || now - *state.last_broadcast >= kContactKeepalive;
  if (!changed && !relay_changed && !keepalive_due) co_return;

  auto sending = services.broadcast(contact_gossip(node_id, gossip::ContactInfo{record}));
  auto sent = co_await std::move(sending);
  if (!sent) {
    VLOG_WARN(kContactLog, "🌐 ContactInfo broadcast failed: {}", sent.error());
  } else {
    if (changed) {
      if (endpoint) {
        VLOG_INFO(kContactLog, "🌐 ContactInfo broadcast: direct endpoint changed to {}", endpoint->ip.to_string());
      } else {
        VLOG_INFO(kContactLog, "🌐 ContactInfo broadcast: relay-only endpoint active");
      }
    } else if (relay_changed) {
      if (!record.relay_via) {
        VLOG_INFO(kContactLog, "🔀 ContactInfo relay failover broadcast: relay_via cleared");
      } else {
        VLOG_INFO(kContactLog, "🔀 ContactInfo relay failover broadcast: relay_via={}…",
                  util::char_prefix(*record.relay_via, 8));
      }
    } else {
      VLOG_DEBUG(kContactLog, "🌐 ContactInfo keepalive broadcast");
    }
    state.last_broadcast = runtime::now(co_await boost::asio::this_coro::executor);
    state.last_published = snapshot;
    state.last_relay_via = record.relay_via;
  }
  auto advertising = contact_route_advert(settings, services, node_id, record, endpoint.has_value());
  co_await std::move(advertising);
}

}  // namespace

runtime::Task<void> contact_info_refresh_loop(ContactLoopSettings settings, ContactLoopServices services) {
  ContactLoopState state;
  state.stun_settings = std::make_shared<const StunSettings>(default_stun_settings());
  state.stun_fallback = SocketAddr{IpAddr{}, settings.quic_port};
  const std::string node_id = util::base58_encode(settings.identity->public_key);
  runtime::Interval ticks(co_await boost::asio::this_coro::executor, kContactRefreshPeriod, runtime::MissedTicks::burst);
  VLOG_INFO(kContactLog, "🌐 ContactInfo refresh loop started (pk={}… quic={} udp={} http={})",
            util::char_prefix(node_id, 8), settings.quic_port, settings.udp_port, settings.http_port);
  for (;;) {
    co_await ticks.tick();
    auto cycle = contact_cycle(settings, services, node_id, state);
    co_await std::move(cycle);
  }
}

ContactLoopServices node_contact_loop_services(std::shared_ptr<PeerManager> peers,
                                               std::shared_ptr<GossipNetworkGDP> gossip) {
  ContactLoopServices services;
  // STAND-IN until reachability classification and relays exist: mode Unknown, no relay
  // service, no candidates, no bound interface.
  services.reachability_mode = [] { return std::uint8_t{0}; };
  services.relay_capable = [] { return false; };
  services.bound_interface_ip = []() -> std::optional<IpAddr> { return std::nullopt; };
  services.relay_candidates = [](std::size_t) { return std::vector<std::string>{}; };
  services.stun = [](std::shared_ptr<const StunSettings> settings, SocketAddr fallback) {
    return resolve_public_addr(std::move(settings), fallback);
  };
  services.parse_endpoint = [](std::string_view text, std::uint16_t udp, std::uint16_t quic) {
    return parse_public_endpoint(text, udp, quic);
  };
  services.upsert = [peers](SignedContactInfo info) { (void)upsert_contact_info(*peers, std::move(info)); };
  services.broadcast = [gossip](GossipMessage message) -> runtime::Task<Result<void, std::string>> {
    auto sending = broadcast_gossip(gossip, std::move(message));
    auto sent = co_await std::move(sending);
    if (!sent) co_return Err(sent.error().to_string());
    co_return Result<void, std::string>{};
  };
  services.wallclock_ms = [] { return util::unix_millis(); };
  return services;
}

}  // namespace velta::network
