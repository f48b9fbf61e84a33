#include "network/udp_frame.hpp"

namespace velta::network {

Bytes frame_udp_datagram(UdpFrameKind kind, ByteView payload) {
  Bytes out;
  out.reserve(3 + payload.size());
  out.push_back(kUdpFrameMagic[0]);
  out.push_back(kUdpFrameMagic[1]);
  out.push_back(static_cast<std::uint8_t>(kind));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<UdpFrame> parse_udp_frame(ByteView datagram) {
  if (datagram.size() < 2 || datagram[0] != kUdpFrameMagic[0] || datagram[1] != kUdpFrameMagic[1]) return std::nullopt;
  if (datagram.size() >= 3 && datagram[2] >= 1 && datagram[2] <= 3) {
    return UdpFrame{static_cast<UdpFrameKind>(datagram[2]), datagram.subspan(3)};
  }
  return UdpFrame{std::nullopt, datagram.subspan(2)};
}

}  // namespace velta::network
