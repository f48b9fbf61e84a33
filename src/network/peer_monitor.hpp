#pragma once
// The peer monitor: every 2 s it sweeps closed connections out of the transport's table of
// active connections and redials every registry peer with a QUIC state but no table entry,
// each up to 3 times with pauses of 1 s and 2 s.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "network/quic_connection.hpp"
#include "network/quic_transport.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;
struct QuicOutbound;

inline constexpr auto kPeerMonitorPeriod = std::chrono::seconds(2);
inline constexpr int kReconnectAttemptsPerPeer = 3;

// Connects to a peer address text and runs the handshake: the connection, or the error text.
using PeerConnect =
    std::function<runtime::Task<Result<std::shared_ptr<QuicConnection>, std::string>>(std::string address)>;

struct PeerMonitor {
  std::shared_ptr<QuicTransport> transport;
  std::shared_ptr<PeerManager> peers;
  std::string own_id;
  PeerConnect connect;
};

// The monitor over the outbound connect (connect_relay_aware).
std::shared_ptr<const PeerMonitor> make_peer_monitor(std::shared_ptr<const QuicOutbound> outbound);

// Never returns.
runtime::Task<void> monitor_peers(std::shared_ptr<const PeerMonitor> monitor);

using PeerIdSet = runtime::RwLock<std::set<std::string>>;
// The ids whose reconnect failed; ids without a known QUIC address are skipped, not failed.
runtime::Task<std::vector<std::string>> reconnect_peers(std::shared_ptr<const PeerMonitor> monitor,
                                                        std::shared_ptr<PeerIdSet> ids);

// True when the peer is this node, already connected, or connected now.
runtime::Task<bool> reconnect_peer_with_attempts(std::shared_ptr<const PeerMonitor> monitor, std::string peer_id,
                                                 int attempts = kReconnectAttemptsPerPeer);

}  // namespace velta::network
