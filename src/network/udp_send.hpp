#pragma once
// One gossip datagram to one peer's UDP gossip address: at most kMaxUdpDatagramBytes, sent
// once (never retried) within kUdpSendTimeout, the wait for the socket's strand included.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "network/gossip_error.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

class GossipUdpSocket;
class UdpSocket;
struct GossipUdpPath;

inline constexpr std::size_t kMaxUdpDatagramBytes = 8192;
inline constexpr auto kUdpSendTimeout = std::chrono::seconds(1);

// Success once the socket took the datagram; SendFailed(peer_id, ...) with "Payload too large
// for UDP: {} bytes", "Timeout" or the socket's error text otherwise.
runtime::Task<Result<void, GossipError>> send_udp_datagram(Bytes datagram, std::string peer_id, SocketAddr addr,
                                                           std::shared_ptr<UdpSocket> socket);
// As above over the gossip socket's shared Asio socket (shared_udp_socket on the awaiting
// task's executor); a socket that cannot be adopted gives SendFailed with its error text.
runtime::Task<Result<void, GossipError>> send_udp_datagram(Bytes datagram, std::string peer_id, SocketAddr addr,
                                                           std::shared_ptr<GossipUdpSocket> gossip);

// The broadcast's UDP path over the gossip socket: envelope frames, plain sends and the fan-out
// send task above.
GossipUdpPath gossip_udp_path(std::shared_ptr<GossipUdpSocket> gossip);

}  // namespace velta::network
