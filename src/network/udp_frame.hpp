#pragma once
// The frame of every gossip UDP datagram: the magic bytes 0xCF 0xAB, a kind byte, the payload.
// A datagram whose third byte is not a known kind (or that is the bare magic) is untagged: its
// payload starts right after the magic.
#include <cstdint>
#include <optional>

#include "util/bytes.hpp"

namespace velta::network {

inline constexpr std::uint8_t kUdpFrameMagic[2] = {0xCF, 0xAB};

enum class UdpFrameKind : std::uint8_t {
  hello = 1,     // UdpHello
  envelope = 2,  // signed GossipEnvelope
  message = 3,   // plain GossipMessage
};

// Magic, kind, payload.
Bytes frame_udp_datagram(UdpFrameKind kind, ByteView payload);

struct UdpFrame {
  std::optional<UdpFrameKind> kind;  // empty: untagged
  ByteView payload;                  // a view into the parsed datagram
};

// Empty when the datagram is shorter than 2 bytes or does not begin with the magic.
std::optional<UdpFrame> parse_udp_frame(ByteView datagram);

}  // namespace velta::network
