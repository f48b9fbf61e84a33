#pragma once
// Texts of gossip records: the one-line log summary of a payload, the structural debug
// text of payloads, messages and envelopes, and the expecting texts that decoding errors
// quote for the gossip records.
#include <optional>
#include <string>
#include <string_view>

#include "network/gossip_envelope.hpp"
#include "network/gossip_message.hpp"

namespace velta::network {

// A short line naming the kind and a few telling fields; identifiers and hashes are cut
// to a prefix of 8 bytes (16 for the genesis hash), never inside a character.
std::string summary(const GossipMessageData& data);

// `pretty`: one field per line, indented by four spaces.
std::string debug_text(const GossipMessageData& data, bool pretty = false);
std::string debug_text(const GossipMessage& message, bool pretty = false);
std::string debug_text(const GossipEnvelope& envelope, bool pretty = false);

// "struct GossipMessage" and "struct GossipMessage with 5 elements"; record-shaped kinds
// are named "GossipPayload::PeerAnnounce" and give "struct variant GossipPayload::...".
struct ExpectingTexts {
  std::string type_text;
  std::string length_text;
};
std::optional<ExpectingTexts> gossip_expecting_texts(std::string_view record);

}  // namespace velta::network
