// The one place where the compact codec of gossip messages, payloads, envelopes and the
// UDP hello is compiled.
#include "network/gossip_codec.hpp"

#include <array>
#include <string_view>

#include "network/gossip_envelope.hpp"

namespace velta::network {
namespace {

codec::CompactOptions gossip_codec_options(bool bounded) {
  return bounded ? codec::CompactOptions::Network : codec::CompactOptions::Plain;
}

// Reads at most kGossipSizeLimit bytes: a value that needs more fails with the size-limit
// error instead of the end of input.
template <class T>
codec::CompactResult<T> gossip_codec_decode_bounded(ByteView bytes) {
  const bool longer = bytes.size() > kGossipSizeLimit;
  auto decoded = codec::compact_decode<T>(longer ? bytes.first(kGossipSizeLimit) : bytes);
  if (!decoded && longer && decoded.error().kind == codec::CompactErrorKind::EndOfInput) {
    return Err(codec::CompactError::size_limit());
  }
  return decoded;
}

constexpr std::array<std::string_view, kGossipKindCount> kGossipKindNames = {
    "HeartbeatPing",        "HeartbeatPong",          "TextMessage",             "SlotQuery",
    "SlotResponse",         "Ping",                   "Pong",                    "PeerAnnounce",
    "NewPeer",              "RawJson",                "Tx",                      "Vote",
    "RequestBlockRange",    "Ack",                    "_Reserved14",             "_Reserved15",
    "SlotRequest",          "SlotBroadcast",          "ResyncRequest",           "ResyncResponse",
    "ValidatorAnnouncement", "ValidatorSetSync",      "AnnounceShred",           "RequestShred",
    "ShredData",            "ProposedBlock",          "ProposalHeader",          "GenesisRequest",
    "GenesisResponse",      "ValidatorSetSnapshot",   "ValidatorSetDelta",       "ValidatorRecord",
    "BlockRequest",         "SlashingEvidence",       "BlockResponse",           "BlockResponseChain",
    "SpillwayChunk",        "ResyncFinalizedRequest", "ResyncFinalizedResponse", "SpillwayRepair",
    "ContactInfo",          "RelayConnect",           "RelayConnectAck",         "HolePunchRequest",
    "HolePunchCoordinate",  "Forward",                "RouteAdvertV3",           "SurroundVoteEvidence",
    "ShardCheckpointRoot",  "ShardCheckpointVote",    "CrossShardEnvelope",
};

}  // namespace

codec::CompactResult<Bytes> encode_gossip_message(const GossipMessage& message) {
  return codec::compact_encode(message, gossip_codec_options(true));
}

codec::CompactResult<Bytes> encode_gossip_message_unbounded(const GossipMessage& message) {
  return codec::compact_encode(message, gossip_codec_options(false));
}

codec::CompactResult<GossipMessage> decode_gossip_message(ByteView bytes) {
  return gossip_codec_decode_bounded<GossipMessage>(bytes);
}

codec::CompactResult<std::uint64_t> encoded_payload_size(const GossipMessageData& data, std::uint64_t budget) {
  codec::SizeCounter counter(budget);
  codec::Codec<GossipMessageData>::size(counter, data);
  if (counter.over()) return Err(codec::CompactError::size_limit());
  return counter.total();
}

codec::CompactResult<std::uint64_t> gossip_data_encoded_size(const GossipMessage& message, std::uint64_t budget) {
  return encoded_payload_size(message.data, budget);
}

Result<void, codec::CompactError> write_gossip_data(Bytes& out, const GossipMessage& message) {
  return codec::compact_append(out, message.data, codec::CompactOptions::Plain);
}

codec::CompactResult<Bytes> encode_gossip_payload(const GossipMessageData& data) {
  return codec::compact_encode(data, gossip_codec_options(true));
}

codec::CompactResult<GossipMessageData> decode_gossip_payload(ByteView bytes) {
  return gossip_codec_decode_bounded<GossipMessageData>(bytes);
}

std::string_view message_kind_name(std::size_t kind_index) {
  return kind_index < kGossipKindNames.size() ? kGossipKindNames[kind_index] : std::string_view{};
}

std::string_view message_kind_name(const GossipMessageData& data) { return message_kind_name(data.index()); }

codec::CompactResult<Bytes> encode_udp_hello(const UdpHello& hello) {
  return codec::compact_encode(hello, gossip_codec_options(true));
}

codec::CompactResult<UdpHello> decode_udp_hello(ByteView bytes) { return gossip_codec_decode_bounded<UdpHello>(bytes); }

codec::CompactResult<Bytes> encode_envelope(const GossipEnvelope& envelope) {
  return codec::compact_encode(envelope, gossip_codec_options(true));
}

codec::CompactResult<Bytes> encode_envelope_unbounded(const GossipEnvelope& envelope) {
  return codec::compact_encode(envelope, gossip_codec_options(false));
}

Result<GossipEnvelope, EnvelopeDecodeError> decode_envelope(ByteView bytes) {
  auto configured = gossip_codec_decode_bounded<GossipEnvelope>(bytes);
  if (configured) return std::move(configured).value();
  auto fallback = codec::compact_decode<GossipEnvelope>(bytes);
  if (fallback) return std::move(fallback).value();
  return Err(EnvelopeDecodeError{std::move(configured).error(), std::move(fallback).error()});
}

}  // namespace velta::network
