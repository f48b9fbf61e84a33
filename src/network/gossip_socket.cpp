#include "network/gossip_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/core.h>

#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {

UdpSocketSlot& UDP_SOCKET() {
  static UdpSocketSlot slot;
  return slot;
}

std::mutex& PORT_BIND_LOCK() {
  static std::mutex lock;
  return lock;
}

std::string net_bind_host() { return util::env_text(kNetBindIpVar).value_or("0.0.0.0"); }

Result<std::shared_ptr<GossipUdpSocket>, BindError> bind_gossip_socket(const std::string& host, std::uint16_t port) {
  auto fd = bind_host_port(host, port, SocketKind::udp);
  if (!fd) return Err(std::move(fd.error()));
  const int on = 1;
  if (::setsockopt(fd->get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return Err(BindError{kBroadcastSwitchFailed, fmt::format("Failed to set broadcast on UDP socket: {}", os_error_display(errno))});
  }
  auto bound = local_port(fd->get());
  return std::make_shared<GossipUdpSocket>(std::move(*fd), bound ? *bound : port);
}

Result<std::shared_ptr<GossipUdpSocket>> get_udp_socket(UdpSocketSlot& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.socket) return Err(std::string("❌ UDP_SOCKET not initialized"));
  return slot.socket;
}

Result<std::shared_ptr<GossipUdpSocket>, BindError> bind_udp_socket(std::uint16_t port, UdpSocketSlot& slot) {
  std::lock_guard bind_lock(PORT_BIND_LOCK());
  std::lock_guard slot_lock(slot.mutex);
  if (slot.socket) {
    VLOG_INFO(kNetworkLogTarget, "UDP socket already bound to port {}", port);
    return slot.socket;
  }
  const std::string host = net_bind_host();
  std::uint32_t current = port;
  for (int attempt = 1; attempt <= kUdpBindAttempts && current <= 0xFFFF; ++attempt, ++current) {
    const auto p = static_cast<std::uint16_t>(current);
    VLOG_INFO(kNetworkLogTarget, "Attempting to bind UDP socket to {} (attempt {}/{})",
              host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, p) : fmt::format("{}:{}", host, p),
              attempt, kUdpBindAttempts);
    auto bound = bind_gossip_socket(host, p);
    if (bound) {
      VLOG_INFO(kNetworkLogTarget, "Successfully bound to UDP port: {}", p);
      slot.socket = *bound;
      return slot.socket;
    }
    if (!bound.error().address_in_use()) {
      if (bound.error().code != kBroadcastSwitchFailed) VLOG_ERROR(kNetworkLogTarget, "Failed to bind UDP socket on port {}: {}", p, bound.error().text);
      return Err(std::move(bound.error()));
    }
    VLOG_WARN(kNetworkLogTarget, "Port {} already in use, trying next port", p);
  }
  return Err(BindError{EADDRINUSE, fmt::format("No available UDP ports found in range {}-{}", port,
                                               static_cast<std::uint32_t>(port) + kUdpBindAttempts - 1)});
}

}  // namespace velta::network
