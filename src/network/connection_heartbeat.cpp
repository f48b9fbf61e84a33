#include "network/connection_heartbeat.hpp"

#include <boost/asio/this_coro.hpp>

#include "network/connection_cleanup.hpp"
#include "network/connection_tie_breaker.hpp"
#include "network/gossip_envelope.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_reconnection.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kHeartbeatLog = kPeerManagerLogTarget;

// One PING: the error text of the failed step, or nothing.
runtime::Task<std::optional<std::string>> send_ping(QuicConnection& connection, const Bytes& bytes,
                                                    std::string_view label, std::uint32_t& failures) {
  auto opened = co_await connection.open_uni();
  if (!opened) {
    ++failures;
    const std::string error = opened.error().to_string();
    VLOG_WARN(kHeartbeatLog, "💔 [Heartbeat-{}] QUIC error: {} (failures={}/10)", label, error, failures);
    co_return error;
  }
  auto stream = std::move(*opened);
  auto written = co_await stream->write_all(bytes);
  if (!written) {
    ++failures;
    const std::string error = written.error().to_string();
    VLOG_WARN(kHeartbeatLog, "💔 [Heartbeat-{}] Failed to send PING (failures={}/10): {}", label, failures, error);
    co_return error;
  }
  auto finished = co_await stream->finish();
  // A peer that reads no streams on this connection (it dialled it) stops the PING unread:
  // its QUIC stack answered, which proves it alive as well as an acknowledgement would.
  if (!finished && finished.error().kind == StreamErrorKind::Stopped && finished.error().code == kStreamStopUnread) {
    co_return std::nullopt;
  }
  if (!finished) {
    ++failures;
    const std::string error = finished.error().to_string();
    VLOG_WARN(kHeartbeatLog, "💔 [Heartbeat-{}] Failed to finish PING (failures={}/10): {}", label, failures, error);
    co_return error;
  }
  co_return std::nullopt;
}

}  // namespace

runtime::Task<void> heartbeat_task(std::shared_ptr<QuicConnection> connection, std::shared_ptr<PeerManager> manager,
                                   StorageHandle storage, std::string peer_id) {
  const std::string label(util::char_prefix(peer_id, 6));
  const std::uint64_t identity = connection->identity();
  runtime::Interval interval(co_await boost::asio::this_coro::executor, kHeartbeatPeriod, runtime::MissedTicks::skip);
  std::uint32_t failures = 0;
  for (;;) {
    co_await interval.tick();
    auto bytes = encode_envelope(new_envelope(gossip::HeartbeatPing{}));
    if (!bytes) {
      VLOG_WARN(kHeartbeatLog, "💔 [Heartbeat-{}] Failed to serialize heartbeat: {}", label, bytes.error().message);
      continue;
    }
    auto sending = send_ping(*connection, *bytes, label, failures);
    auto error = co_await std::move(sending);
    if (!error) {
      if (failures != 0) VLOG_INFO(kHeartbeatLog, "✅ [Heartbeat-{}] Recovered after {} failure(s)", label, failures);
      failures = 0;
      manager->touch_peer(peer_id);
      VLOG_DEBUG(kHeartbeatLog, "💓 [Heartbeat-{}] Sent heartbeat PING", label);
      continue;
    }
    if (failures < kHeartbeatFailureLimit) continue;
    connection->close(kCloseRefused, kHeartbeatGiveUpReason);
    auto cleaning = cleanup_connection(manager, peer_id, identity);
    co_await std::move(cleaning);
    connection.reset();
    VLOG_WARN(kHeartbeatLog, "💔 Heartbeat failed for {}: {}", peer_id, *error);
    schedule_reconnect(peer_id, manager, std::move(storage));
    co_return;
  }
}

}  // namespace velta::network
