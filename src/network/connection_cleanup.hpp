#pragma once
// Forgetting a failed connection: the peer's record and the transport's table drop it only
// while it is still the peer's selected connection, so a late clean-up leaves a newer
// connection alone. The record and its addresses stay for a reconnect.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/task.hpp"

namespace velta::network {

class PeerManager;

// cleanup_connection (also the QUIC listener's clear_connection_if_current): true when the
// peer's selected connection had `connection_identity` and was cleared; its transport entry
// then goes too when it holds the same connection.
runtime::Task<bool> cleanup_connection(std::shared_ptr<PeerManager> manager, std::string peer_id,
                                       std::uint64_t connection_identity);

}  // namespace velta::network
