#pragma once
// The validator set as it travels over gossip: the list text (a JSON array of
// validator_info_json objects, "[]" when empty), the full set text
// {"validators":LIST,"total_stake":N,"epoch":E}, and the broadcast that gossips a set twice:
// first a ValidatorSetSnapshot, then a ValidatorSetSync. A failed send is logged and does not
// stop the other.
#include <cstdint>
#include <functional>
#include <string>

#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "validator/directory.hpp"
#include "validator/self_record.hpp"

namespace velta::validator {

std::string validator_list_json(const std::vector<ValidatorInfo>& validators);
std::string validator_set_json(const ValidatorSet& set);

// The two messages in sending order: protocol version 1, ttl 3, no known peers, `sender`;
// `timestamp_secs` goes into the ValidatorSetSync.
std::vector<network::GossipMessage> validator_set_messages(const ValidatorSet& set, const std::string& sender,
                                                           std::uint64_t timestamp_secs);

// Sends both messages through `send` (the node id is fetched for each message).
runtime::Task<void> broadcast_validator_set(const ValidatorSet& set, const GossipSend& send,
                                            const std::function<std::string()>& node_id);
// With this node's id and the gossip broadcast.
runtime::Task<void> broadcast_validator_set(const ValidatorSet& set);

}  // namespace velta::validator
