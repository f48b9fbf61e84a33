#include "validator/validator_set_broadcast.hpp"

#include <fmt/core.h>

#include "network/gossip_broadcast.hpp"
#include "node/node_id.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"

namespace velta::validator {

namespace {

constexpr std::uint8_t kValidatorSetTtl = 3;

network::GossipMessage validator_set_message(std::string sender, network::GossipMessageData data) {
  return network::GossipMessage{network::kGossipProtocolVersion, std::move(sender), std::move(data), kValidatorSetTtl,
                                {}};
}

}  // namespace

std::string validator_list_json(const std::vector<ValidatorInfo>& validators) {
  std::string out = "[";
  for (std::size_t i = 0; i < validators.size(); ++i) {
    if (i != 0) out += ',';
    out += validator_info_json(validators[i]);
  }
  out += ']';
  return out;
}

std::string validator_set_json(const ValidatorSet& set) {
  return fmt::format(R"({{"validators":{},"total_stake":{},"epoch":{}}})", validator_list_json(set.validators),
                     set.total_stake, set.epoch);
}

std::vector<network::GossipMessage> validator_set_messages(const ValidatorSet& set, const std::string& sender,
                                                           std::uint64_t timestamp_secs) {
  std::vector<network::GossipMessage> out;
  out.push_back(validator_set_message(
      sender, network::gossip::ValidatorSetSnapshot{validator_list_json(set.validators), set.total_stake, set.epoch}));
  out.push_back(
      validator_set_message(sender, network::gossip::ValidatorSetSync{validator_set_json(set), timestamp_secs}));
  return out;
}

runtime::Task<void> broadcast_validator_set(const ValidatorSet& set, const GossipSend& send,
                                            const std::function<std::string()>& node_id) {
  VLOG_INFO(kLogTarget, "[VALIDATOR BROADCAST] Broadcasting validator set snapshot (epoch={})", set.epoch);
  auto messages = validator_set_messages(set, {}, util::unix_seconds());
  for (auto& message : messages) {
    message.sender = node_id();
    auto sent = co_await send(std::move(message));
    if (!sent) {
      VLOG_ERROR(kLogTarget, "[VALIDATOR BROADCAST] Failed to broadcast validator set variant: {}",
                 sent.error().to_string());
    }
  }
  VLOG_INFO(kLogTarget, "[VALIDATOR BROADCAST] Snapshot broadcast complete (validators={})", set.validators.size());
}

runtime::Task<void> broadcast_validator_set(const ValidatorSet& set) {
  const GossipSend send = [](network::GossipMessage message) { return network::broadcast_gossip(std::move(message)); };
  const std::function<std::string()> id = [] { return node::get_node_id(); };
  co_await broadcast_validator_set(set, send, id);
}

}  // namespace velta::validator
