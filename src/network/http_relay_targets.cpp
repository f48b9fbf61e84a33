#include "network/http_relay_targets.hpp"

#include <algorithm>
#include <chrono>

#include "network/peer_manager.hpp"
#include "network/singletons.hpp"
#include "util/env.hpp"

namespace velta::network {
namespace {

constexpr auto kRelayPeerWindow = std::chrono::seconds(600);

std::string_view relay_trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string_view relay_strip_char(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

template <class Insert>
void relay_each_entry(const char* variable, Insert insert) {
  const auto value = util::env_text(variable);
  if (!value) return;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    insert(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

std::string relay_url(std::string_view authority, std::string_view path) {
  return "http://" + std::string(authority) + std::string(path);
}

}  // namespace

std::optional<std::string> relay_peer_authority(std::string_view entry) {
  std::string_view text = relay_trim_blanks(entry);
  text = relay_strip_char(relay_strip_char(text, '"'), '\'');
  if (text.empty()) return std::nullopt;
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.substr(0, 7) == "http://") {
    text.remove_prefix(7);
  } else if (text.substr(0, 8) == "https://") {
    text.remove_prefix(8);
  }
  text = relay_trim_blanks(text.substr(0, text.find('/')));
  if (text.empty()) return std::nullopt;
  if (text.find(':') != std::string_view::npos) return std::string(text);
  return std::string(text) + ":" + std::to_string(kConsensusHttpDefaultPort);
}

std::optional<std::string> block_relay_url(std::string_view entry) {
  auto authority = relay_peer_authority(entry);
  if (!authority) return std::nullopt;
  return relay_url(*authority, kBlockRelayPath);
}

std::vector<std::string> http_vote_relay_targets() {
  std::set<std::string> urls;
  for (const char* variable : {"VELTA_HTTP_VOTE_RELAY_PEERS", "VELTA_SYNC_HTTP_EXTRA_PEERS", "VELTA_RECOVERY_SNAPSHOT_PEERS"}) {
    relay_each_entry(variable, [&](std::string_view entry) {
      if (auto authority = relay_peer_authority(entry)) urls.insert(relay_url(*authority, kVoteRelayPath));
    });
  }
  return {urls.begin(), urls.end()};
}

std::set<std::string> http_block_relay_peers() {
  std::set<std::string> urls;
  const auto block_peers = util::env_text("VELTA_HTTP_BLOCK_RELAY_PEERS");
  const char* primary = block_peers && !relay_trim_blanks(*block_peers).empty() ? "VELTA_HTTP_BLOCK_RELAY_PEERS"
                                                                                 : "VELTA_HTTP_VOTE_RELAY_PEERS";
  auto insert = [&](std::string_view entry) {
    if (auto url = block_relay_url(entry)) urls.insert(std::move(*url));
  };
  relay_each_entry(primary, insert);
  if (urls.empty()) {
    relay_each_entry("VELTA_SYNC_HTTP_EXTRA_PEERS", insert);
    relay_each_entry("VELTA_RECOVERY_SNAPSHOT_PEERS", insert);
  }
  return urls;
}

std::optional<std::uint16_t> http_port_for_quic_port(std::uint16_t quic_port) {
  switch (quic_port) {
    case 8896: return 8080;
    case 8897: return 8081;
    case 8898: return 8082;
    case 9000: return 8899;
    case 9001: return 8901;
    case 9002: return 8902;
    case 9003: return 8903;
    default: break;
  }
  if (quic_port < 100) return std::nullopt;
  return static_cast<std::uint16_t>(quic_port - 100);
}

std::optional<std::string> peer_relay_url(const PeerInfo& peer, std::string_view path) {
  std::optional<IpAddr> host;
  if (peer.quic_addr) {
    host = peer.quic_addr->ip;
  } else if (peer.udp_addr) {
    host = peer.udp_addr->ip;
  }
  if (!host) return std::nullopt;
  std::uint16_t http_port = 0;
  if (peer.advertised_http_port) {
    http_port = *peer.advertised_http_port;
  } else {
    std::optional<std::uint16_t> base = peer.advertised_quic_port;
    if (!base && peer.quic_addr) base = peer.quic_addr->port;
    if (!base) return std::nullopt;
    const auto mapped = http_port_for_quic_port(*base);
    if (!mapped || *mapped < 1024) return std::nullopt;
    http_port = *mapped;
  }
  const std::uint16_t consensus = http_port == 65535 ? http_port : static_cast<std::uint16_t>(http_port + 1);
  return "http://" + SocketAddr{*host, consensus}.to_string() + std::string(path);
}

std::vector<std::string> merge_relay_targets(const std::vector<std::string>& seeds, const std::vector<PeerInfo>& peers,
                                             std::string_view path) {
  std::set<std::string> urls(seeds.begin(), seeds.end());
  for (const auto& peer : peers) {
    if (auto url = peer_relay_url(peer, path)) urls.insert(std::move(*url));
  }
  return {urls.begin(), urls.end()};
}

namespace {

std::vector<PeerInfo> relay_active_peers() {
  auto manager = try_get_peer_manager();
  if (!manager) return {};
  return manager->active_peers(kRelayPeerWindow);
}

}  // namespace

runtime::Task<std::vector<std::string>> collect_vote_relay_targets() {
  co_return merge_relay_targets(http_vote_relay_targets(), relay_active_peers(), kVoteRelayPath);
}

runtime::Task<std::vector<std::string>> collect_block_relay_targets() {
  const auto seeds = http_block_relay_peers();
  co_return merge_relay_targets({seeds.begin(), seeds.end()}, relay_active_peers(), kBlockRelayPath);
}

}  // namespace velta::network
