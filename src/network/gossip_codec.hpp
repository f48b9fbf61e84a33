#pragma once
// Compact wire form of gossip messages, their payloads and the UDP hello.
//
// The encoders measure first and write into one buffer of the exact size. The bounded
// forms refuse an encoding above 10,000,000 bytes ("the size limit has been reached")
// before anything is allocated. The decoders read at most 10,000,000 bytes; every length
// and count is checked against the remaining input before anything is allocated, and a
// failed decode returns no partial value. Bytes after a complete value are ignored.
#include <cstdint>
#include <string>

#include "codec/compact.hpp"
#include "network/gossip_message.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr std::uint64_t kGossipSizeLimit = codec::kNetworkSizeLimit;

codec::CompactResult<Bytes> encode_gossip_message(const GossipMessage& message);
codec::CompactResult<Bytes> encode_gossip_message_unbounded(const GossipMessage& message);
codec::CompactResult<GossipMessage> decode_gossip_message(ByteView bytes);

// The payload alone (kind index, then its fields), as field 3 of a message carries it.
// `gossip_data_encoded_size` charges the exact length against `budget` without
// allocating; `write_gossip_data` appends the bytes, growing `out` at most once.
codec::CompactResult<std::uint64_t> gossip_data_encoded_size(const GossipMessage& message,
                                                             std::uint64_t budget = kGossipSizeLimit);
codec::CompactResult<std::uint64_t> encoded_payload_size(const GossipMessageData& data,
                                                         std::uint64_t budget = kGossipSizeLimit);
Result<void, codec::CompactError> write_gossip_data(Bytes& out, const GossipMessage& message);
codec::CompactResult<Bytes> encode_gossip_payload(const GossipMessageData& data);
codec::CompactResult<GossipMessageData> decode_gossip_payload(ByteView bytes);

// The variant name of a payload ("HeartbeatPing", "_Reserved14", "CrossShardEnvelope").
std::string_view message_kind_name(const GossipMessageData& data);
std::string_view message_kind_name(std::size_t kind_index);

// The hello a node sends to its bootstrap peers: its id text and three ports.
struct UdpHello {
  std::string sender;
  std::uint16_t udp_port = 0;
  std::uint16_t quic_port = 0;
  std::uint16_t http_port = 0;
  bool operator==(const UdpHello&) const = default;
};
template <class V, codec::RecordOf<UdpHello> T>
void compact_fields(V& v, T& x) {
  v(x.sender, x.udp_port, x.quic_port, x.http_port);
}

codec::CompactResult<Bytes> encode_udp_hello(const UdpHello& hello);
codec::CompactResult<UdpHello> decode_udp_hello(ByteView bytes);

}  // namespace velta::network
