#pragma once
// Test helpers for fixed ports on 127.0.0.1: holding a port and finding free ones below the
// ephemeral range.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "network/socket_addr.hpp"
#include "network/socket_bind.hpp"

namespace velta::network::testing {

// Binds `port` on 127.0.0.1 (a listening TCP socket or a UDP socket); empty when taken.
inline std::optional<SocketFd> hold_port(std::uint16_t port, SocketKind kind) {
  auto fd = bind_host_port("127.0.0.1", port, kind);
  if (!fd) return std::nullopt;
  return std::move(*fd);
}

// The first port from `from` upward for which `count` consecutive ports are free for both
// TCP and UDP on 127.0.0.1.
inline std::uint16_t free_port_block(std::uint16_t from, std::uint16_t count = 1) {
  for (std::uint32_t base = from; base + count < 30000; base += count) {
    bool all = true;
    for (std::uint32_t p = base; p < base + count && all; ++p) {
      all = hold_port(static_cast<std::uint16_t>(p), SocketKind::tcp_listener).has_value() &&
            hold_port(static_cast<std::uint16_t>(p), SocketKind::udp).has_value();
    }
    if (all) return static_cast<std::uint16_t>(base);
  }
  ADD_FAILURE() << "no free port block from " << from;
  return 0;
}

// The address of "ip:port" text.
inline SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

}  // namespace velta::network::testing
