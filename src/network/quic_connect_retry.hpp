#pragma once
// One message to one peer over a fresh QUIC connection: up to five connect attempts with a
// pause of 2, 4, 8, 16 and 16 s after each failed one, then one bidirectional stream that is
// written, finished and released; a reply is never read. Only the connect is retried.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "blockchain/error.hpp"
#include "network/quic_connection.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr std::uint32_t kConnectRetryAttempts = 5;
inline constexpr auto kConnectRetryPauseCap = std::chrono::seconds(16);

// Why one connect attempt failed: it could not start, or the connection did not come up.
struct ConnectAttemptError {
  bool started = false;
  std::string text;
};

// One connect attempt to `remote` with the client configuration labelled `label` and the TLS
// server name `server_name`.
using RetryConnect = std::function<runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectAttemptError>>(
    SocketAddr remote, std::string server_name, std::string label)>;

// The pause after failed attempt `attempt` (1-based): 2^attempt seconds, at most 16.
std::chrono::seconds connect_retry_pause(std::uint32_t attempt);

// The node's connect: from the process-wide outbound endpoint with setup_client(label).
RetryConnect endpoint_retry_connect();

// Sends `message` to `peer_address` ("ip:port") as above; `node_id` names this node in the log
// lines. The Network error carries the failing step's text (after five failed connects, the
// fifth attempt's). An empty `connect` takes endpoint_retry_connect().
runtime::Task<Result<void, blockchain::BlockchainError>> setup_connection_with_retries(std::string peer_address,
                                                                                        Bytes message,
                                                                                        std::string node_id,
                                                                                        RetryConnect connect = {});

}  // namespace velta::network
