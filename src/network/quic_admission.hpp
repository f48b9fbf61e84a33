#pragma once
// The client side of a fresh QUIC connection that a UDP hello made this node dial: the
// handshake, then, only when the registry keeps this connection, the peer's reward, its
// validator key, its admission as a validator under the static policy, this node's own
// ValidatorAnnouncement, a slot comparison with the peer and the registry's QUIC state.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/peer_registry_hooks.hpp"
#include "network/quic_connection.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

class PeerManager;
struct HandshakeContext;

inline constexpr auto kImmediateSlotSyncDelay = std::chrono::milliseconds(300);
inline constexpr std::int32_t kHandshakePeerScore = 100;

struct AdmissionServices {
  std::shared_ptr<PeerManager> registry;
  StorageHandle storage;
  std::shared_ptr<const HandshakeContext> handshake;
  std::string own_id;
  // Opens the handshake stream and runs the client handshake: the peer id, or the error
  // text of the step that failed. Unset: open_bi and handshake_client.
  std::function<runtime::Task<Result<std::string, std::string>>(std::shared_ptr<QuicConnection>)> run_handshake;
  // register_connection (outbound); false when an existing connection was kept. Unset: the
  // registry's.
  std::function<runtime::Task<bool>(std::string, SocketAddr, std::shared_ptr<QuicConnection>)> register_connection;
  // Validator directory.
  std::function<bool(std::string_view)> validator_allowed;  // unset: validator_allowed_by_policy
  std::function<runtime::Task<Status>(std::string)> ensure_registered;
  std::function<runtime::Task<Result<std::uint64_t>>(std::string)> directory_stake;
  std::function<std::optional<std::uint64_t>(std::string_view)> genesis_stake;      // genesis validators only
  std::function<std::optional<std::uint64_t>(std::string_view)> configured_stake;  // unset: configured_validator_stake
  std::function<runtime::Task<Status>(std::string, std::uint64_t)> override_stake;
  // refresh_validator_set of the registered manager; unset: no manager.
  std::function<runtime::Task<Status>()> refresh;
  // Own role: NODE_TYPE, else the configured node_role, else "validator".
  std::optional<std::string> node_type;
  std::optional<std::string> node_role;
  bool is_validator = false;
  bool disable_consensus = false;
  std::function<std::uint64_t()> min_stake;  // unset: staking::min_validator_stake
  // Slots.
  std::function<std::optional<std::uint64_t>()> current_slot;
  std::function<std::optional<std::uint64_t>()> persisted_slot;
  // The peer's slot over the connection (peer id for the registry's connection as fallback).
  std::function<runtime::Task<Result<std::uint64_t, std::string>>(std::shared_ptr<QuicConnection>, std::string)>
      query_peer_slot;
  std::function<bool(std::uint64_t)> seed_startup_slot;
  std::function<bool(runtime::Task<void>)> spawn;
};

// The role text: NODE_TYPE when set, else node_role, else "validator".
std::string admission_role(const AdmissionServices& services);

// Handshake and admission; fails only when the stream cannot be opened or the handshake fails.
runtime::Task<Status> handshake_new_connection(std::shared_ptr<const AdmissionServices> services,
                                               std::shared_ptr<QuicConnection> connection);

runtime::Task<void> post_handshake_refresh_task(std::shared_ptr<const AdmissionServices> services);
runtime::Task<void> immediate_slot_sync_task(std::shared_ptr<const AdmissionServices> services,
                                             std::shared_ptr<QuicConnection> connection, std::string peer_id);

}  // namespace velta::network
