#include "network/quic_admission.hpp"

#include <algorithm>
#include <utility>

#include "network/gossip_envelope.hpp"
#include "network/handshake.hpp"
#include "network/inbound_validator_rules.hpp"
#include "network/peer_admission.hpp"
#include "network/peer_manager.hpp"
#include "network/quic_gossip.hpp"
#include "runtime/timer.hpp"
#include "staking/min_stake.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kAdmissionLog = "velta_blockchain::network";
constexpr std::uint8_t kHandshakeRewardEvent = 4;  // +10 in kPeerEventScoreChanges

runtime::Task<Result<std::string, std::string>> admission_client_handshake(const AdmissionServices& s,
                                                                          std::shared_ptr<QuicConnection> connection) {
  if (s.run_handshake) co_return co_await s.run_handshake(std::move(connection));
  auto stream = co_await connection->open_bi();
  if (!stream) co_return Err(fmt::format("Failed to open stream for handshake: {}", stream.error().to_string()));
  const auto remote = connection->remote_address();
  HandshakeClientArgs args;
  args.peer_addr = remote;
  args.send = std::move(stream->send);
  args.recv = std::make_shared<RecvSlot>(std::move(stream->recv));
  args.identity = s.registry ? s.registry->identity() : nullptr;
  args.peers = s.registry;
  args.storage = s.storage;
  auto response = co_await handshake_client(std::move(args), s.handshake);
  if (!response) co_return Err(fmt::format("Handshake with {} failed: {}", remote.to_string(), response.error()));
  co_return util::base58_encode(response->node_pubkey);
}

runtime::Task<std::uint64_t> admission_own_stake(const AdmissionServices& s) {
  if (s.directory_stake) {
    auto stake = co_await s.directory_stake(s.own_id);
    if (stake && *stake != 0) co_return *stake;
  }
  if (s.genesis_stake) {
    if (auto g = s.genesis_stake(s.own_id)) co_return *g;
  }
  const auto configured = s.configured_stake ? s.configured_stake(s.own_id) : configured_validator_stake(s.own_id);
  co_return configured.value_or(0);
}

runtime::Task<void> admit_validator(std::shared_ptr<const AdmissionServices> services, const std::string& peer_id) {
  const auto& s = *services;
  const auto prefix = util::char_prefix(peer_id, 8);
  if (s.ensure_registered) {
    const Status ensured = co_await s.ensure_registered(peer_id);
    if (!ensured) VLOG_WARN(kAdmissionLog, "⚠️ Failed to ensure remote validator '{}' is registered: {}", prefix, ensured.error());
  }
  bool staked = false;
  if (s.directory_stake) {
    auto stake = co_await s.directory_stake(peer_id);
    if (!stake) {
      VLOG_WARN(kAdmissionLog, "⚠️ Failed to read stake for {}: {}", prefix, stake.error());
    } else {
      staked = *stake != 0;
    }
  }
  if (!staked) {
    std::optional<std::uint64_t> fallback = s.genesis_stake ? s.genesis_stake(peer_id) : std::nullopt;
    const bool genesis = fallback.has_value();
    if (!fallback) {
      auto configured = s.configured_stake ? s.configured_stake(peer_id) : configured_validator_stake(peer_id);
      if (configured && *configured != 0) fallback = configured;
    }
    if (!fallback) {
      VLOG_INFO(kAdmissionLog,
                "🔎 [VALIDATOR ADMISSION] Peer {} has no configured/on-chain stake; leaving it in peer discovery only",
                prefix);
    } else if (s.override_stake) {
      const Status set = co_await s.override_stake(peer_id, *fallback);
      if (!set) {
        VLOG_WARN(kAdmissionLog, "⚠️ Failed to set stake for {}: {}", prefix, set.error());
      } else {
        VLOG_INFO(kAdmissionLog, "🔧 [FIX-15c] Set stake={} for handshaked validator {} (genesis={})", *fallback, prefix,
                  genesis);
      }
    }
  }
  if (s.refresh) {
    if (!(s.spawn && s.spawn(post_handshake_refresh_task(services)))) {
      VLOG_DEBUG(kAdmissionLog, "Post-handshake refresh task could not be started");
    }
  } else {
    VLOG_DEBUG(kAdmissionLog, "ValidatorSetManager not initialized yet; skipping refresh after handshake");
  }
}

runtime::Task<void> announce_own_validator(const AdmissionServices& s, QuicConnection& connection,
                                           const std::string& peer_id) {
  const std::string role = admission_role(s);
  const std::uint64_t stake = co_await admission_own_stake(s);
  const std::uint64_t min = s.min_stake ? s.min_stake() : staking::min_validator_stake();
  std::string lowered = role;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  const bool eligible = !s.disable_consensus && s.is_validator && lowered == "validator" && stake != 0 && stake >= min;
  if (!eligible) {
    VLOG_DEBUG(kAdmissionLog,
               "🚫 Skipping ValidatorAnnouncement over QUIC to {}: role={} is_validator={} disable_consensus={} "
               "stake={} min={}",
               peer_id, role, s.is_validator, s.disable_consensus, stake, min);
    co_return;
  }
  auto stream = co_await connection.open_uni();
  if (!stream) co_return;
  auto encoded = encode_envelope(new_envelope(gossip::ValidatorAnnouncement{s.own_id, stake, "active"}));
  if (!encoded) co_return;
  auto written = co_await (*stream)->write_all(*encoded);
  if (!written) {
    VLOG_WARN(kAdmissionLog, "⚠️ Failed to send ValidatorAnnouncement over QUIC to {}: {}", peer_id,
              written.error().to_string());
    co_return;
  }
  (void)co_await (*stream)->finish();
  VLOG_INFO(kAdmissionLog, "📢 Sent ValidatorAnnouncement over QUIC to {} (stake={})", peer_id, stake);
}

}  // namespace

std::string admission_role(const AdmissionServices& services) {
  if (services.node_type) return *services.node_type;
  if (services.node_role) return *services.node_role;
  return "validator";
}

runtime::Task<Status> handshake_new_connection(std::shared_ptr<const AdmissionServices> services,
                                               std::shared_ptr<QuicConnection> connection) {
  const auto& s = *services;
  const auto remote = connection->remote_address();
  VLOG_INFO(kAdmissionLog, "🤝 Performing handshake with new connection from {}", remote.to_string());
  auto handshaken = co_await admission_client_handshake(s, connection);
  if (!handshaken) co_return Err(std::move(handshaken.error()));
  const std::string peer_id = std::move(*handshaken);
  VLOG_INFO(kAdmissionLog, "✅ Handshake successful with peer {}", peer_id);
  bool kept_this = true;
  if (s.register_connection) {
    kept_this = co_await s.register_connection(peer_id, remote, connection);
  } else if (s.registry) {
    kept_this = co_await network::register_connection(s.registry, s.storage, peer_id, remote, connection, false);
  }
  if (!kept_this) {
    VLOG_DEBUG(kAdmissionLog, "Tie-breaker kept an existing connection for {}; skipping duplicate post-handshake work",
               peer_id);
    co_return Status{};
  }
  if (s.registry) {
    report_peer_event(*s.registry, peer_id, kHandshakeRewardEvent);
    if (s.registry->peers().update(peer_id, [&](PeerInfo& p) { p.validator_pubkey = peer_id; })) {
      VLOG_INFO(kAdmissionLog, "✅ Stored validator pubkey from handshake: {}", util::char_prefix(peer_id, 12));
    }
  }
  const bool allowed = s.validator_allowed ? s.validator_allowed(peer_id) : validator_allowed_by_policy(peer_id);
  if (allowed) {
    co_await admit_validator(services, peer_id);
  } else {
    VLOG_INFO(kAdmissionLog, "🚫 [HANDSHAKE] Skipping registration/stake for {} due to static-only policy",
              util::char_prefix(peer_id, 8));
  }
  co_await announce_own_validator(s, *connection, peer_id);
  if (s.spawn) s.spawn(immediate_slot_sync_task(services, connection, peer_id));
  if (s.registry) {
    auto& registry = *s.registry;
    const auto now = registry.now();
    if (!registry.peers().contains(peer_id)) {
      VLOG_INFO(kAdmissionLog, "📇 Registering new peer {} in PeerManager", peer_id);
      PeerInfo created(peer_id, now);
      created.score.store(kHandshakePeerScore);
      created.qos_bucket = new_peer_token_bucket(now);
      registry.peers().try_insert(peer_id, std::move(created));
    }
    registry.peers().update(peer_id, [&](PeerInfo& p) { p.update_quic_state(remote, connection, now); });
    VLOG_INFO(kAdmissionLog, "✅ Updated QUIC connection state for peer {} in PeerManager.", peer_id);
  }
  co_return Status{};
}

runtime::Task<void> post_handshake_refresh_task(std::shared_ptr<const AdmissionServices> services) {
  const Status refreshed = co_await services->refresh();
  if (refreshed) {
    VLOG_INFO(kAdmissionLog, "🔄 Validator set refreshed after handshake with new validator");
  } else {
    VLOG_WARN(kAdmissionLog, "⚠️ Validator set refresh after handshake failed: {}", refreshed.error());
  }
}

runtime::Task<void> immediate_slot_sync_task(std::shared_ptr<const AdmissionServices> services,
                                             std::shared_ptr<QuicConnection> connection, std::string peer_id) {
  const auto& s = *services;
  co_await runtime::sleep(kImmediateSlotSyncDelay);
  VLOG_INFO(kAdmissionLog, "🔄 [NewPeer] Starting immediate slot sync with peer {}", peer_id);
  const auto live = s.current_slot ? s.current_slot() : std::nullopt;
  const auto persisted = s.persisted_slot ? s.persisted_slot() : std::nullopt;
  const std::uint64_t local = std::max(live.value_or(0), persisted.value_or(0));
  if (!s.query_peer_slot) co_return;
  auto answer = co_await s.query_peer_slot(connection, peer_id);
  if (!answer) {
    VLOG_DEBUG(kAdmissionLog, "⚠️ [NewPeer] Slot sync failed with peer {}: {}", peer_id, answer.error());
    co_return;
  }
  const std::uint64_t peer_slot = *answer;
  VLOG_INFO(kAdmissionLog, "📊 [NewPeer] Peer {} has slot: {}, local: {}", peer_id, peer_slot, local);
  if (peer_slot <= local) {
    VLOG_INFO(kAdmissionLog, "✅ [NewPeer] Local slot ({}) >= peer slot ({}), no sync needed", local, peer_slot);
    co_return;
  }
  VLOG_INFO(kAdmissionLog, "🚀 [NewPeer] Peer has higher slot! Startup seeding from {} to {} (once)", local, peer_slot);
  if (s.seed_startup_slot && s.seed_startup_slot(peer_slot)) {
    VLOG_INFO(kAdmissionLog, "✅ [NewPeer] Applied startup slot seed to {}", peer_slot);
  } else {
    VLOG_INFO(kAdmissionLog, "↩️ [NewPeer] Startup seed already applied or disabled; not changing live slot");
  }
}

}  // namespace velta::network
