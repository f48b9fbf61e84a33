#pragma once
// The gossip UDP socket and its process-wide slot UDP_SOCKET. The socket is bound once (by the
// port allocation or by bind_udp_socket) and held for the rest of the process; every user
// fetches it from the slot. PORT_BIND_LOCK serialises port probing: the port allocation and
// bind_udp_socket both take it before the slot's own lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "network/socket_bind.hpp"
#include "util/result.hpp"

namespace velta::network {

class UdpSocket;

inline constexpr const char* kNetworkLogTarget = "velta_blockchain::network";
inline constexpr const char* kNetBindIpVar = "VELTA_NET_BIND_IP";
inline constexpr int kUdpBindAttempts = 10;

// A bound UDP socket with broadcast sending on. Senders and the receive loop share one Asio
// socket over a copy of its descriptor (shared_udp_socket, network/udp_socket.hpp); the socket
// stays open while any holder keeps it.
class GossipUdpSocket {
 public:
  GossipUdpSocket(SocketFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  int native_handle() const noexcept { return fd_.get(); }
  std::uint16_t port() const noexcept { return port_; }

 private:
  friend Result<std::shared_ptr<UdpSocket>> shared_udp_socket(GossipUdpSocket&, const boost::asio::any_io_executor&);
  SocketFd fd_;
  std::uint16_t port_;
  std::mutex asio_mutex_;
  // Held weakly: the Asio socket must not outlive the context of its executor.
  std::weak_ptr<UdpSocket> asio_socket_;
};

struct UdpSocketSlot {
  std::mutex mutex;
  std::shared_ptr<GossipUdpSocket> socket;  // empty until bound
};

// The process-wide slot of the gossip socket.
UdpSocketSlot& UDP_SOCKET();
// The process-wide lock of port probing (the port allocation's UDP_BIND_LOCK is the same).
std::mutex& PORT_BIND_LOCK();

// VELTA_NET_BIND_IP when set and valid UTF-8, else "0.0.0.0".
std::string net_bind_host();

// The BindError code of a failed switch to broadcast mode.
inline constexpr int kBroadcastSwitchFailed = -1;

// Binds a UDP socket on (host, port) and switches broadcast on. A failed switch reads
// "Failed to set broadcast on UDP socket: {}" (code kBroadcastSwitchFailed).
Result<std::shared_ptr<GossipUdpSocket>, BindError> bind_gossip_socket(const std::string& host, std::uint16_t port);

// The socket in `slot`, or "❌ UDP_SOCKET not initialized".
Result<std::shared_ptr<GossipUdpSocket>> get_udp_socket(UdpSocketSlot& slot = UDP_SOCKET());

// Returns the socket already in `slot`, or binds one on the first port of `port` .. `port`+9
// that is not in use and stores it there. Another bind error, a failed broadcast switch and
// ten ports in use are errors.
Result<std::shared_ptr<GossipUdpSocket>, BindError> bind_udp_socket(std::uint16_t port,
                                                                    UdpSocketSlot& slot = UDP_SOCKET());

}  // namespace velta::network
