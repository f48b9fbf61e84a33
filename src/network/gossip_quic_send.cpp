#include "network/gossip_quic_send.hpp"

#include <exception>
#include <limits>

#include "metrics/metrics.hpp"
#include "network/connection_cleanup.hpp"
#include "network/gossip_tunables.hpp"
#include "network/peer_breaker.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

std::string_view quic_send_peer_prefix(const std::string& peer_id) { return std::string_view(peer_id).substr(0, 12); }

// Beyond this a deadline counts as none.
constexpr std::chrono::milliseconds kQuicSendNoDeadlineAbove = std::chrono::hours(24 * 365);

template <class T>
runtime::Task<Result<T, runtime::Elapsed>> quic_send_within(runtime::Task<T> work, std::chrono::milliseconds limit) {
  if (limit > kQuicSendNoDeadlineAbove) co_return co_await std::move(work);
  co_return co_await runtime::with_timeout(std::move(work), std::chrono::duration_cast<runtime::Duration>(limit));
}

runtime::Task<Result<void, StreamError>> quic_send_write_and_finish(SendStream& stream, const Bytes& payload) {
  auto writing = stream.write_all(payload);
  auto written = co_await std::move(writing);
  if (!written) co_return written;
  auto finishing = stream.finish();
  co_return co_await std::move(finishing);
}

enum class FallbackVariant { slow, fail, size_logged, silent };

runtime::Task<void> quic_send_udp_fallback(const QuicSendInputs& in, FallbackVariant variant) {
  if (!in.udp_fallback_ok || !in.udp_addr || !in.udp || !in.udp->send) co_return;
  const bool logged = variant == FallbackVariant::slow || variant == FallbackVariant::fail;
  const char* tag = variant == FallbackVariant::slow ? "[QUIC SLOW -> UDP]" : "[QUIC FAIL -> UDP]";
  const std::string target = in.peer_id + "@" + in.udp_addr->to_string();
  if (in.datagram.size() > kUdpDatagramLimit) {
    if (variant != FallbackVariant::silent) {
      VLOG_WARN(kNetworkLogTarget, "{} Payload too large for UDP ({} bytes > {} limit), skipping fallback to {}", tag,
                in.datagram.size(), kUdpDatagramLimit, target);
    }
    co_return;
  }
  auto sending = runtime::with_timeout(in.udp->send(*in.udp_addr, in.datagram),
                                       std::chrono::duration_cast<runtime::Duration>(kUdpFallbackTimeout));
  auto sent = co_await std::move(sending);
  if (!logged) co_return;
  if (!sent) {
    VLOG_WARN(kNetworkLogTarget, "{} Send to {} timed out", tag, target);
  } else if (!*sent) {
    VLOG_WARN(kNetworkLogTarget, "{} Send to {} failed: {}", tag, target, sent->error());
  } else {
    VLOG_INFO(kNetworkLogTarget, "{} Sent fallback to {}", tag, target);
  }
}

runtime::Task<void> run_send_task(runtime::Task<SendResult> task, runtime::OneShotSender<SendResult> out) {
  std::optional<std::string> failure;
  try {
    out.send(co_await std::move(task));
    co_return;
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    failure = e.what();
  } catch (...) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    failure = "unknown failure";
  }
  out.send(Err(GossipError::task_join(*failure)));
}

}  // namespace

std::optional<OwnedPermit> PeerFanoutBudgets::try_take(const std::string& peer_id) {
  std::lock_guard lock(mutex_);
  auto it = budgets_.find(peer_id);
  if (it == budgets_.end()) {
    if (budgets_.size() > kPeerBudgetIdleSweepAt) std::erase_if(budgets_, [](const auto& kv) {
      return kv.second.semaphore->available() == kv.second.permits;
    });
    const auto permits = static_cast<std::size_t>(read_count_tunable(kQuicSendMaxInFlightPerPeer));
    it = budgets_.emplace(peer_id, Budget{std::make_shared<runtime::Semaphore>(permits), permits}).first;
  }
  auto permit = it->second.semaphore->try_acquire();
  if (!permit) return std::nullopt;
  return OwnedPermit(it->second.semaphore, std::move(*permit));
}

std::size_t PeerFanoutBudgets::size() const {
  std::lock_guard lock(mutex_);
  return budgets_.size();
}

PeerFanoutBudgets& PEER_FANOUT_BUDGETS() {
  static PeerFanoutBudgets budgets;
  return budgets;
}

std::optional<SendPermits> take_send_budgets(runtime::Semaphore& global, PeerFanoutBudgets& peers,
                                             const std::string& peer_id, std::string_view kind_name) {
  auto global_permit = global.try_acquire();
  if (!global_permit) {
    metrics::metric_cells().quic_fanout_backpressure_drops_total.add();
    VLOG_TRACE(kNetworkLogTarget, "[QUIC BACKPRESSURE] Global budget full; skipping {} to {}", kind_name,
               quic_send_peer_prefix(peer_id));
    return std::nullopt;
  }
  auto peer_permit = peers.try_take(peer_id);
  if (!peer_permit) {
    metrics::metric_cells().quic_fanout_backpressure_drops_total.add();
    VLOG_TRACE(kNetworkLogTarget, "[QUIC BACKPRESSURE] Per-peer budget full; skipping {} to {}", kind_name,
               quic_send_peer_prefix(peer_id));
    return std::nullopt;
  }
  return SendPermits{std::move(*global_permit), std::move(*peer_permit)};
}

runtime::Task<SendResult> send_quic_fanout(QuicSendInputs in) {
  auto& cells = metrics::metric_cells();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto opening = quic_send_within(in.connection->open_uni(), in.open_timeout);
  auto opened = co_await std::move(opening);
  if (!opened) {
    breaker_record_failure(in.peer_id, runtime::now(executor));
    cells.quic_stream_open_timeouts_total.add();
    const bool tripped = breaker_is_open(in.peer_id, runtime::now(executor));
    VLOG_WARN(kNetworkLogTarget, "QUIC stream open to {} timed out for {} ({}ms){}", in.peer_id, in.kind_name,
              in.open_timeout.count(),
              tripped ? " — breaker tripped, pausing fanout (connection kept; UDP fallback)"
                      : " — keeping connection (UDP fallback)");
    auto falling_back = quic_send_udp_fallback(in, FallbackVariant::slow);
    co_await std::move(falling_back);
    co_return Err(GossipError::stream_open_failed(in.peer_id, "Timeout"));
  }
  if (!*opened) {
    const std::string reason = opened->error().to_string();
    breaker_record_failure(in.peer_id, runtime::now(executor));
    VLOG_WARN(kNetworkLogTarget, "QUIC stream to {} failed: {} - clearing dead connection, monitor_peers will reconnect",
              in.peer_id, reason);
    if (in.peers) {
      auto clearing = cleanup_connection(in.peers, in.peer_id, in.connection->identity());
      co_await std::move(clearing);
    }
    if (in.target_cache) mark_target_cache_stale(*in.target_cache, runtime::now(executor), kDeadConnectionCacheBackdate);
    VLOG_INFO(kNetworkLogTarget,
              "[DEAD CONN] Cleared dead QUIC for {} + invalidated cache — monitor_peers reconnects within 2s",
              in.peer_id);
    auto falling_back = quic_send_udp_fallback(in, FallbackVariant::fail);
    co_await std::move(falling_back);
    co_return Err(GossipError::stream_open_failed(in.peer_id, reason));
  }
  std::unique_ptr<SendStream> stream = std::move(**opened);
  auto writing = quic_send_within(quic_send_write_and_finish(*stream, in.payload), in.write_timeout);
  auto written = co_await std::move(writing);
  if (written && *written) {
    breaker_record_success(in.peer_id);
    cells.quic_stream_send_successes_total.add();
    co_return SendResult{};
  }
  breaker_record_failure(in.peer_id, runtime::now(executor));
  if (!written) {
    cells.quic_stream_write_timeouts_total.add();
    VLOG_WARN(kNetworkLogTarget, "QUIC stream write to {} timed out for {} ({}ms); permit released", in.peer_id,
              in.kind_name, in.write_timeout.count());
    auto falling_back = quic_send_udp_fallback(in, FallbackVariant::silent);
    co_await std::move(falling_back);
    co_return Err(GossipError::send_failed(in.peer_id, "write timeout"));
  }
  const std::string reason = written->error().to_string();
  VLOG_WARN(kNetworkLogTarget, "QUIC send to {} failed: {}", in.peer_id, reason);
  auto falling_back = quic_send_udp_fallback(in, FallbackVariant::size_logged);
  co_await std::move(falling_back);
  co_return Err(GossipError::send_failed(in.peer_id, reason));
}

runtime::OneShotReceiver<SendResult> spawn_send_task(runtime::TaskGroup& group, runtime::Task<SendResult> task) {
  auto [sender, receiver] = runtime::oneshot<SendResult>();
  group.try_spawn(run_send_task(std::move(task), std::move(sender)));
  return std::move(receiver);
}

runtime::Task<void> join_gossip_fanout(std::vector<runtime::OneShotReceiver<SendResult>> sends, std::string kind_name) {
  std::uint64_t delivered = 0;
  std::vector<GossipError> failures;
  for (auto& send : sends) {
    auto receiving = send.recv();
    auto result = co_await std::move(receiving);
    if (!result) {
      failures.push_back(GossipError::task_join("task was cancelled"));
    } else if (*result) {
      ++delivered;
    } else {
      failures.push_back(std::move(*result).error());
    }
  }
  {
    auto locking = GOSSIP_DELIVERY_STATS().write();
    auto stats = co_await std::move(locking);
    DeliveryCounters& c = (*stats)[kind_name];
    c.attempts += 1;
    c.delivered += delivered;
    c.errors += failures.size();
  }
  if (delivered == 0 && !failures.empty()) {
    VLOG_WARN(kNetworkLogTarget, "Gossip broadcast partial failure: {} errors", failures.size());
  }
}

}  // namespace velta::network
