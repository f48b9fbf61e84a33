#include "network/quic_connect_retry.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "network/quic_client.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kConnectRetryLog = "velta_blockchain::network::net_init";

blockchain::BlockchainError connect_retry_error(std::string text) {
  return blockchain::BlockchainError(blockchain::BlockchainErrorKind::Network, std::move(text));
}

}  // namespace

std::chrono::seconds connect_retry_pause(std::uint32_t attempt) {
  const std::uint32_t shift = std::min<std::uint32_t>(attempt, 4);
  return std::min(std::chrono::seconds(std::int64_t{1} << shift), std::chrono::seconds(kConnectRetryPauseCap));
}

RetryConnect endpoint_retry_connect() {
  auto* endpoints = outbound_endpoints();
  std::optional<Result<std::shared_ptr<quic::Endpoint>>> endpoint;
  if (endpoints != nullptr) endpoint = endpoints->outbound();
  return [endpoint = std::move(endpoint)](SocketAddr remote, std::string server_name, std::string label)
             -> runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectAttemptError>> {
    if (!endpoint) co_return Err(ConnectAttemptError{false, "no QUIC endpoint"});
    if (!*endpoint) co_return Err(ConnectAttemptError{false, endpoint->error()});
    if (remote.port == 0) co_return Err(ConnectAttemptError{false, "invalid remote address: " + remote.to_string()});
    auto config = setup_client(label);
    if (!config) co_return Err(ConnectAttemptError{false, config.error()});
    auto connecting = (**endpoint)->connect(remote, std::move(server_name), std::move(*config));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return Err(ConnectAttemptError{true, connected.error().to_string()});
    co_return std::move(*connected);
  };
}

runtime::Task<Result<void, blockchain::BlockchainError>> setup_connection_with_retries(std::string peer_address,
                                                                                        Bytes message,
                                                                                        std::string node_id,
                                                                                        RetryConnect connect) {
  if (!connect) connect = endpoint_retry_connect();
  std::string last_error;
  for (std::uint32_t attempt = 1; attempt <= kConnectRetryAttempts; ++attempt) {
    auto remote = parse_socket_addr(peer_address);
    if (!remote) co_return Err(connect_retry_error(fmt::format("Invalid peer address {}: {}", peer_address, remote.error())));
    auto connecting = connect(*remote, remote->ip.to_string(), peer_address);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      const ConnectAttemptError& e = connected.error();
      last_error = e.started ? fmt::format("Connection attempt {}/5 failed for {}: {}", attempt, peer_address, e.text)
                             : fmt::format("Connection setup failed at attempt {}/5 for {}: {}", attempt, peer_address,
                                           e.text);
      VLOG_WARN(kConnectRetryLog, "{}", last_error);
      co_await runtime::sleep(connect_retry_pause(attempt));
      continue;
    }
    std::shared_ptr<QuicConnection> connection = std::move(*connected);
    VLOG_INFO(kConnectRetryLog, "Connection established with peer: {} from node {} (attempt {}/5)", peer_address,
              node_id, attempt);
    auto opening = connection->open_bi();
    auto opened = co_await std::move(opening);
    if (!opened) {
      std::string text = fmt::format("Failed to open bidirectional stream with peer {} from node {}: {}", peer_address,
                                     node_id, opened.error().to_string());
      VLOG_ERROR(kConnectRetryLog, "{}", text);
      co_return Err(connect_retry_error(std::move(text)));
    }
    opened->recv.reset();  // the reply is never read
    VLOG_INFO(kConnectRetryLog, "Opened bidirectional stream with peer: {} from node {}", peer_address, node_id);
    auto writing = opened->send->write_all(message);
    if (auto written = co_await std::move(writing); !written) {
      std::string text = fmt::format("Failed to send message to peer {} from node {}: {}", peer_address, node_id,
                                     written.error().to_string());
      VLOG_ERROR(kConnectRetryLog, "{}", text);
      co_return Err(connect_retry_error(std::move(text)));
    }
    auto finishing = opened->send->finish();
    if (auto finished = co_await std::move(finishing); !finished) {
      std::string text = fmt::format("Failed to finish stream to peer {} from node {}: {}", peer_address, node_id,
                                     finished.error().to_string());
      VLOG_ERROR(kConnectRetryLog, "{}", text);
      co_return Err(connect_retry_error(std::move(text)));
    }
    VLOG_INFO(kConnectRetryLog, "Message sent to peer: {} from node {}", peer_address, node_id);
    co_return Result<void, blockchain::BlockchainError>{};
  }
  co_return Err(connect_retry_error(std::move(last_error)));
}

}  // namespace velta::network
