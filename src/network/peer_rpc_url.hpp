#pragma once
// A peer's JSON-RPC address as this node guesses it from the peer's record.
#include <optional>
#include <string>

namespace velta::network {

class PeerInfo;

// "http://{ip}:{port}" or nothing. The IP is the QUIC address's, else the gossip address's
// (nothing without either), in its plain text form (IPv6 without brackets). The port is the
// advertised HTTP port when it is at least 1024; else, only with a QUIC address, derived
// from the QUIC port (8896-8898 -> 8080-8082, 9000 -> 8899, 9001-9003 -> 8901-8903, any
// other port of at least 100 -> port - 100); a derived port below 1024 gives nothing.
std::optional<std::string> derive_peer_rpc_url(const PeerInfo& peer);

}  // namespace velta::network
