#pragma once
// Address rules of the peer handshake: which address this node advertises to a peer, where a
// peer is dialled, the evidence peers give of this node's external address, and which
// placeholder records a peer's IP links.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "network/handshake_messages.hpp"
#include "network/socket_addr.hpp"

namespace velta::network {

// IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; IPv6 :: and ::1.
bool is_local_ip(const IpAddr& ip);

// An address worth dialling when a peer advertises it: IPv4 other than 0.0.0.0,
// 255.255.255.255, multicast, the documentation ranges and the private ranges (169.254/16 counts
// as public); IPv6 other than ::, multicast and the private ranges (in_private_ranges).
bool is_dialable_public(const IpAddr& ip);

// The address this node advertises to the peer at `peer_ip`. A local peer gets the configured
// node_ip with the port of `advertised_quic_addr` (else the configured UDP port); a public peer
// gets PUBLIC_ENDPOINT, else the configured public_endpoint (one piece: with the configured
// UDP port; two or three pieces split at ':': the first two; otherwise unchanged), else the
// confirmed external IP with that port. Otherwise `advertised_quic_addr` unchanged.
std::optional<std::string> advertised_addr_for_peer(const IpAddr& peer_ip,
                                                    const std::optional<std::string>& advertised_quic_addr,
                                                    const HandshakeSettings& settings,
                                                    const std::optional<std::string>& confirmed_external_ip);

// Where to dial a peer seen at `observed` that advertised `advertised` (ip:port, IPv6 in
// brackets; anything else counts as absent): the advertised IP only when both it and the
// observed IP are dialable-public; the port `port` unless 0, else the advertised port, else the
// observed one.
SocketAddr choose_dial_addr(const SocketAddr& observed, const std::optional<std::string>& advertised,
                            std::uint16_t port);

// True when `key` names a bootstrap placeholder ("bootstrap_{ip}_{port}") whose whole IP part,
// brackets stripped, is `ip`.
bool bootstrap_key_matches_ip(std::string_view key, const IpAddr& ip);

// The external IP that peers see for this node, believed once two handshakes report the same
// host. Hosts are counted up to a cap; reports of further new hosts are ignored.
class ExternalAddrEvidence {
 public:
  static constexpr std::size_t kMaxHosts = 1'024;

  struct Confirmation {
    std::string host;
    bool behind_nat = false;
    std::optional<std::string> local_address;
  };

  // Counts the host of `observed` (the text before its last ':'); on the report that confirms
  // it, sets the confirmed IP (a first one set stays), logs the confirmation and returns it.
  // `local_address`: NODE_IP, else the configured node_ip.
  std::optional<Confirmation> record(std::string_view observed, const std::optional<std::string>& local_address);

  std::optional<std::string> confirmed_ip() const;
  std::uint32_t report_count(const std::string& host) const;
  std::size_t host_count() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint32_t> reports_;
  std::optional<std::string> confirmed_;
};

// EXTERNAL_ADDR_REPORTS with CONFIRMED_EXTERNAL_IP.
ExternalAddrEvidence& external_addr_evidence();

// NODE_IP when set, else the configured node_ip.
std::optional<std::string> local_advertised_address(const HandshakeSettings& settings);

}  // namespace velta::network
