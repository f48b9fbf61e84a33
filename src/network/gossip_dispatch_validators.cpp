// Validator announcements and validator records received by gossip.
#include <utility>

#include "crypto/ed25519.hpp"
#include "network/gossip_dispatch.hpp"
#include "network/inbound_validator_rules.hpp"
#include "network/peer_manager.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kValidatorLog = kGossipDispatchLog;
constexpr std::uint16_t kDefaultRecordQuicPort = 9001;

std::optional<Bytes> validator_key_bytes(std::string_view id) {
  auto key = util::base58_decode(id);
  if (!key || key->size() != 32 || !crypto::ed25519_is_valid_point(*key)) return std::nullopt;
  return std::move(*key);
}

void put_le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string validator_add_json(const Bytes& key, std::uint64_t stake, bool online) {
  std::string keys;
  for (std::size_t i = 0; i < key.size(); ++i) keys += (i ? "," : "") + std::to_string(key[i]);
  return fmt::format(
      R"({{"public_key":[{}],"stake":{},"is_online":{},"signer":null,"last_seen_instant":null,"slash_count":0,"auto_stake_assigned":false}})",
      keys, stake, online ? "true" : "false");
}

bool is_loopback_ip(const IpAddr& ip) {
  if (ip.is_v4()) return ip.v4_bytes()[0] == 127;
  IpAddr::V6Bytes loopback{};
  loopback[15] = 1;
  return ip.v6_bytes() == loopback;
}

}  // namespace

runtime::Task<std::uint64_t> GossipDispatcher::authoritative_stake(std::string id) {
  if (services_.directory_stake) {
    auto stake = co_await services_.directory_stake(id);
    if (stake && *stake != 0) co_return *stake;
  }
  if (services_.genesis_stake) {
    if (auto g = services_.genesis_stake(id)) co_return *g;
  }
  const auto configured = services_.configured_stake ? services_.configured_stake(id) : configured_validator_stake(id);
  co_return configured.value_or(0);
}

runtime::Task<void> GossipDispatcher::validator_announcement(const gossip::ValidatorAnnouncement& a) {
  VLOG_INFO(kValidatorLog, "[VALIDATOR ANNOUNCE] Received from {}: stake={}, status={}", a.validator_id, a.stake,
            a.status);
  const auto stake = co_await authoritative_stake(a.validator_id);
  const auto min = min_stake();
  if (stake == 0 || stake < min) {
    VLOG_INFO(kValidatorLog,
              "[VALIDATOR ANNOUNCE] Ignoring {} as observer/non-voting (announced_stake={}, authoritative_stake={}, "
              "min={})",
              util::char_prefix(a.validator_id, 8), a.stake, stake, min);
    co_return;
  }
  const bool allowed = services_.validator_allowed ? services_.validator_allowed(a.validator_id)
                                                   : validator_allowed_by_policy(a.validator_id);
  if (!allowed) {
    VLOG_INFO(kValidatorLog, "[VALIDATOR ANNOUNCE] Ignoring {} due to static-only validator policy",
              util::char_prefix(a.validator_id, 8));
    co_return;
  }
  if (a.status != "active" || !validator_key_bytes(a.validator_id)) co_return;
  if (services_.cache_validator) {
    const auto previous = co_await services_.cache_validator(a.validator_id, stake);
    if (!previous) co_return;  // no validator cache
    if (*previous) {
      VLOG_INFO(kValidatorLog, "[VALIDATOR ANNOUNCE] Updated validator {} stake: {} -> {}", a.validator_id, **previous,
                stake);
    } else {
      VLOG_INFO(kValidatorLog, "[VALIDATOR ANNOUNCE] Added new validator {} with stake {}", a.validator_id, stake);
    }
  }
  spawn(shared_from_this()->validator_announcement_task(a.validator_id, stake));
}

runtime::Task<void> GossipDispatcher::validator_announcement_task(std::string validator_id, std::uint64_t stake) {
  const auto prefix = util::char_prefix(validator_id, 8);
  if (services_.ensure_registered) {
    const Status ensured = co_await services_.ensure_registered(validator_id);
    if (!ensured) VLOG_WARN(kValidatorLog, "Failed to ensure validator registered ({}): {}", prefix, ensured.error());
  }
  if (services_.override_stake) {
    const Status set = co_await services_.override_stake(validator_id, stake);
    if (!set) VLOG_WARN(kValidatorLog, "Failed to persist stake override for {}: {}", prefix, set.error());
  }
}

runtime::Task<GossipDispatcher::Then> GossipDispatcher::validator_record(const GossipMessage& message,
                                                                         const gossip::ValidatorRecord& r,
                                                                         const SocketAddr& source) {
  const std::string& id = r.pubkey_b58;
  const auto prefix = util::char_prefix(id, 8);
  const auto key = validator_key_bytes(id);
  auto signature = util::base58_decode(r.signature_b58);
  if (!key || !signature || signature->size() != 64 || signature->back() >= 32) co_return Then::kRelay;
  Bytes signed_bytes(key->begin(), key->end());
  put_le64(signed_bytes, r.stake);
  signed_bytes.push_back(r.is_online ? 1 : 0);
  put_le64(signed_bytes, r.wallclock_ms);
  put_le64(signed_bytes, r.epoch);
  if (!crypto::ed25519_verify(*key, signed_bytes, *signature)) {
    VLOG_WARN(kValidatorLog, "[VALIDATOR RECORD] Signature verify failed for {}", prefix);
    co_return Then::kRelay;
  }
  const bool allowed = services_.validator_allowed ? services_.validator_allowed(id) : validator_allowed_by_policy(id);
  if (!allowed) {
    VLOG_INFO(kValidatorLog, "[STATIC VALIDATORS] Ignoring ValidatorRecord for non-configured validator {}",
              util::char_prefix(id, 12));
    co_return Then::kExit;
  }
  const bool self_sent = message.sender == id;
  const auto stake = co_await authoritative_stake(id);
  const auto min = min_stake();
  const bool eligible = stake != 0 && stake >= min;
  if (eligible && services_.apply_validator_add) {
    co_await services_.apply_validator_add(validator_add_json(*key, stake, r.is_online), r.epoch);
    bool same_source = false;
    if (services_.registry && self_sent) {
      auto rec = services_.registry->peers().get(id);
      same_source = rec && rec->gossip_state && rec->gossip_state->addr.ip == source.ip;
    }
    if (same_source && services_.mark_validator_seen) co_await services_.mark_validator_seen(id);
  }
  if (!eligible) {
    VLOG_INFO(kValidatorLog,
              "[VALIDATOR RECORD] Treating {} as observer/non-voting (signed_stake={}, authoritative_stake={}, min={})",
              prefix, r.stake, stake, min);
  }
  if (!self_sent) {
    VLOG_DEBUG(kValidatorLog, "[VALIDATOR RECORD] Relayed record for {} via {} — skipping peer address update", prefix,
               message.sender);
  } else if (services_.registry) {
    auto& registry = *services_.registry;
    const auto t = registry.now();
    const bool found = registry.peers().update(id, [&](PeerInfo& p) {
      p.touch(t);
      p.update_gossip_state(source, t);
      const bool source_loopback = is_loopback_ip(source.ip);
      if (!p.quic_addr || (is_loopback_ip(p.quic_addr->ip) && !source_loopback)) {
        const SocketAddr moved{source.ip, p.advertised_quic_port.value_or(kDefaultRecordQuicPort)};
        VLOG_INFO(kValidatorLog, "[VALIDATOR RECORD] Updating quic_addr for {} from {} → {}", prefix,
                  p.quic_addr ? p.quic_addr->to_string() : std::string("none"), moved.to_string());
        p.quic_addr = moved;
      }
      if (!p.validator_pubkey) p.validator_pubkey = id;
    });
    if (!found && registry.has_room_for_new_record()) {
      const SocketAddr quic{source.ip, kDefaultRecordQuicPort};
      PeerInfo created(id, t);
      created.update_gossip_state(source, t);
      created.quic_addr = quic;
      if (registry.peers().try_insert(id, std::move(created))) {
        VLOG_INFO(kValidatorLog, "[VALIDATOR RECORD] Created direct peer metadata for validator {} at UDP={}, QUIC={}",
                  prefix, source.to_string(), quic.to_string());
      }
    }
  }
  if (allowed && eligible) {
    if (stake != r.stake) {
      VLOG_WARN(kValidatorLog, "[VALIDATOR RECORD] Using authoritative validator {} stake {} -> {}", prefix, r.stake,
                stake);
    }
    if (services_.ensure_registered) {
      const Status ensured = co_await services_.ensure_registered(id);
      if (!ensured) {
        VLOG_WARN(kValidatorLog, "[VALIDATOR RECORD] ensure_validator_registered({}) failed: {}", prefix,
                  ensured.error());
      }
    }
    if (services_.override_stake) {
      const Status set = co_await services_.override_stake(id, stake);
      if (!set) {
        VLOG_WARN(kValidatorLog, "[VALIDATOR RECORD] override_total_stake_for_validator({}) failed: {}", prefix,
                  set.error());
      } else {
        VLOG_INFO(kValidatorLog, "[VALIDATOR RECORD] Persisted stake={} for {}", stake, prefix);
      }
    }
  } else {
    VLOG_INFO(kValidatorLog, "[VALIDATOR RECORD] Skipped persisting {} (allowed={}, consensus_eligible={})", prefix,
              allowed, eligible);
  }
  co_return Then::kRelay;
}

}  // namespace velta::network
