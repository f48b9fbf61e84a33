#include "network/gossip_dedup.hpp"

#include "crypto/hash.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_text.hpp"
#include "network/singletons.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::network {

std::string gossip_dedup_key(const GossipMessage& message) {
  auto bytes = encode_gossip_message_unbounded(message);
  if (bytes) return util::hex_encode(crypto::sha256(*bytes));
  const std::string text = debug_text(message);
  VLOG_ERROR(kGossipLogTarget, "Failed to encode gossip message for its de-duplication key: {}; message: {}",
             bytes.error().message, text);
  return util::hex_encode(crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace velta::network
