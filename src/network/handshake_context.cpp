#include "network/handshake_context.hpp"

#include "genesis/genesis_hash.hpp"
#include "netparams/network.hpp"
#include "network/consensus_queue.hpp"
#include "network/singletons.hpp"
#include "sync/slot_clock.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "validator/directory.hpp"
#include "validator/static_validators.hpp"
#include "validator/validator_set_broadcast.hpp"
#include "vornic/consensus_config.hpp"

namespace velta::network {

namespace {

bool handshake_peer_allowlisted(const std::string& peer_id) {
  const validator::StaticValidatorSet allowlist = validator::static_validator_set();
  if (!allowlist) return true;
  validator::ValidatorKey key{};
  if (!util::base58_decode_into(peer_id, key)) return false;
  return validator::key_allowed(key, allowlist);
}

runtime::Task<std::uint64_t> handshake_peer_stake(std::string peer_id) {
  auto manager = validator::get_validator_set_manager();
  if (!manager) co_return 0;
  auto guard = co_await manager->cached_set->read();
  for (const auto& entry : guard->validators) {
    if (util::base58_encode(entry.public_key) == peer_id) co_return entry.stake;
  }
  co_return 0;
}

runtime::Task<void> broadcast_owned_set(validator::ValidatorSet set) {
  get_gossip_network();
  co_await validator::broadcast_validator_set(set);
}

}  // namespace

runtime::Task<void> spawn_client_validator_broadcast(std::shared_ptr<validator::ValidatorSetManager> manager,
                                                     std::function<void(runtime::Task<void>)> spawn,
                                                     ValidatorSetBroadcast broadcast) {
  if (!manager) co_return;
  auto copy = co_await manager->get_validator_set();
  if (spawn) spawn(broadcast(std::move(copy)));
}

runtime::Task<void> server_validator_broadcast(std::shared_ptr<validator::ValidatorSetManager> manager,
                                               ValidatorSetBroadcast broadcast) {
  if (!manager) co_return;
  auto copy = co_await manager->get_validator_set();
  if (copy.validators.empty()) {
    VLOG_INFO(kHandshakeLogTarget, "ℹ️ [HANDSHAKE SNAPSHOT] Skipping broadcast – validator set currently empty");
    co_return;
  }
  co_await broadcast(std::move(copy));
}

runtime::Task<void> run_reachability_probe() { co_return; }

std::shared_ptr<const HandshakeContext> node_handshake_context(std::function<void(runtime::Task<void>)> spawn) {
  auto ctx = std::make_shared<HandshakeContext>();
  ctx->genesis_hash = decode_genesis_hash(genesis::runtime_genesis_hash());
  ctx->slot_zero_unix_ms = sync::genesis_time_us().value_or(0) / 1000;
  ctx->slot_duration_ms = sync::slot_duration_ms();
  ctx->slots_per_epoch = sync::slots_per_epoch();
  ctx->cluster_id = netparams::cluster_identifier();
  ctx->config_fingerprint = [](const Bytes32& genesis_hash) {
    return vornic::consensus_config_fingerprint(kHandshakeProtocolVersion, genesis_hash);
  };
  ctx->settings = read_handshake_settings();
  ctx->allowlisted = handshake_peer_allowlisted;
  ctx->validator_stake = handshake_peer_stake;
  ctx->flush_consensus_queue = [] { return flush_consensus_queue(); };
  ctx->reachability_probe = run_reachability_probe;
  ctx->spawn = spawn;
  ctx->client_validator_broadcast = [spawn]() {
    return spawn_client_validator_broadcast(validator::get_validator_set_manager(), spawn, broadcast_owned_set);
  };
  ctx->server_validator_broadcast = [] {
    return server_validator_broadcast(validator::get_validator_set_manager(), broadcast_owned_set);
  };
  return ctx;
}

}  // namespace velta::network
