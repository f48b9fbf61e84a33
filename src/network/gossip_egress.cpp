#include "network/gossip_egress.hpp"

#include <algorithm>

#include "network/gossip_codec.hpp"
#include "network/gossip_kinds.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"

namespace velta::network {
namespace {

std::string_view egress_prefix(std::string_view text, std::size_t n) { return text.substr(0, n); }

}  // namespace

bool udp_gossip_allowed() {
  const auto value = util::env_text("VELTA_ALLOW_UDP_GOSSIP");
  if (!value) return true;
  for (const char* off : {"0", "no", "NO", "false", "FALSE"}) {
    if (*value == off) return false;
  }
  return true;
}

runtime::Task<bool> consensus_egress_allowed(const GossipStakeView& view) {
  const auto role = util::node_type();
  if (!role || !util::equals_ignore_ascii_case(*role, "validator")) co_return false;
  const std::string own = view.own_node_id ? view.own_node_id() : std::string();
  std::optional<std::uint64_t> stake;
  // The own key once, rather than the text of every listed key.
  const auto own_key = util::base58_decode(own);
  if (view.validators && own_key && own_key->size() == 32) {
    auto reading = view.validators();
    auto validators = co_await std::move(reading);
    if (validators) {
      for (const auto& v : *validators) {
        if (std::equal(v.public_key.begin(), v.public_key.end(), own_key->begin())) {
          stake = staking::effective_stake(v.stake);
          break;
        }
      }
    }
  }
  if (!stake && view.static_stake_of) {
    if (auto listed = view.static_stake_of(own)) stake = staking::effective_stake(*listed);
  }
  co_return stake && staking::stake_is_consensus_eligible(*stake);
}

runtime::Task<bool> pass_consensus_egress(const GossipStakeView& view, std::size_t kind) {
  if (!kinds::kConsensusEgress[kind]) co_return true;
  auto checking = consensus_egress_allowed(view);
  if (co_await std::move(checking)) co_return true;
  VLOG_THROTTLED(util::log::Level::warn, kNetworkLogTarget, kEgressBlockThrottleKey, kEgressBlockThrottleWindow,
                 "[CONSENSUS EGRESS BLOCK] Suppressed {} from non-staked/non-validator runtime",
                 message_kind_name(kind));
  co_return false;
}

void announce_vote_broadcast(const vornic::VoteMessage& vote) {
  const bool fallback = util::env_truthy_exact("UDP_VOTE_FALLBACK");
  VLOG_INFO(kNetworkLogTarget, "[VOTE BROADCAST] Slot {} | Block {} | Validator {} | Starting broadcast... (UDP_FALLBACK={})",
            vote.block_index, egress_prefix(vote.block_hash, 16), egress_prefix(vote.validator_pubkey, 8), fallback);
}

}  // namespace velta::network
