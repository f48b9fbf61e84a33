#pragma once
#include <string>

#include "network/gossip_message.hpp"

namespace velta::network {

// Content key of a received message: the lowercase hex SHA-256 of its compact encoding
// (every field, ttl included, without the size bound). Should encoding fail, the error is
// logged and the digest is taken over the message's debug text instead.
std::string gossip_dedup_key(const GossipMessage& message);

}  // namespace velta::network
