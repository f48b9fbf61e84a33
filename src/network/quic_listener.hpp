#pragma once
// The QUIC listener's accept loop: per-IP admission of incoming connections, a bounded TLS
// handshake, and the hand-off of each established connection to the inbound handler.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/quic/quic_endpoint.hpp"
#include "network/quic_connection.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"

namespace velta::network {

inline constexpr const char* kQuicListenerLogTarget = "velta_blockchain::network::quic_listener";

inline constexpr std::size_t kDefaultMaxConnsPerIp = 256;
inline constexpr std::size_t kMinMaxConnsPerIp = 64;
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{15};

// VELTA_MAX_CONNS_PER_IP as given (no trimming): unset or not an unsigned integer gives 256,
// a value below 64 gives 64.
std::size_t parse_max_conns_per_ip(const std::optional<std::string>& text);
// MAX_CONNS_PER_IP: the variable read once, at the first call.
std::size_t max_conns_per_ip();

// VELTA_QUIC_HANDSHAKE_TIMEOUT_SECS as given: unset, not an unsigned integer or 0 gives 15 s;
// values are capped at one day.
std::chrono::seconds parse_handshake_timeout(const std::optional<std::string>& text);
// The variable read afresh at every call.
std::chrono::seconds quic_handshake_timeout();

// Admitted connections per remote IP address (scope ids ignored) whose tasks have not ended.
// An address without admitted connections has no entry.
class InboundConnSlots {
 public:
  std::size_t active(const IpAddr& ip) const;
  // Entries held, one per address with admitted connections.
  std::size_t addresses() const;
  void take(const IpAddr& ip);
  // release_conn_slot: gives back one slot of `ip`; the entry goes with its last slot.
  void release(const IpAddr& ip);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
};

// INBOUND_CONNS_PER_IP: the process-wide table.
InboundConnSlots& inbound_conns_per_ip();

// The node's address as handed to every connection.
struct ListenerAddress {
  IpAddr node_ip;           // the configured address, 127.0.0.1 when absent or not an IP
  std::uint16_t port = 0;   // the node's QUIC port
  std::string address;      // "<configured node_ip or 127.0.0.1>:<port>"
};
ListenerAddress listener_address(const std::optional<std::string>& node_ip, std::uint16_t port);

// Runs the inbound handler on an established connection; the connection's slot is held until
// the returned task ends.
using InboundHandler =
    std::function<runtime::Task<void>(std::shared_ptr<QuicConnection> connection, const ListenerAddress& local)>;

struct ListenerOptions {
  ListenerAddress local;
  InboundHandler handler;
  // Null: the process-wide table. Must outlive every connection task.
  InboundConnSlots* slots = nullptr;
  // Nullopt: MAX_CONNS_PER_IP.
  std::optional<std::size_t> max_conns_per_ip;
  // Nullopt: VELTA_QUIC_HANDSHAKE_TIMEOUT_SECS, read by every connection task.
  std::optional<std::chrono::milliseconds> handshake_timeout;
};

// One admitted connection: awaits its handshake under the time-out and runs the handler. The
// slot of `remote` (already taken) is released when the task ends, however it ends.
runtime::Task<void> accept_incoming_connection(quic::Incoming incoming, IpAddr remote,
                                               std::shared_ptr<const ListenerOptions> options);

// The accept loop: admits or refuses every incoming connection of `endpoint` and spawns a
// detached task per admitted one. Returns once the endpoint is closed.
runtime::Task<void> start_network_listener(std::shared_ptr<quic::Endpoint> endpoint, ListenerOptions options);

}  // namespace velta::network
