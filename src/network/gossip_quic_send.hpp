#pragma once
// The per-peer sends of a broadcast: the QUIC send budgets, the QUIC fan-out send with its
// UDP fall-back, and the join that tallies the results of one broadcast.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/gossip_error.hpp"
#include "network/gossip_network.hpp"
#include "network/quic_connection.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr std::size_t kUdpDatagramLimit = 8192;
inline constexpr std::chrono::seconds kUdpFallbackTimeout{1};
inline constexpr std::chrono::seconds kDeadConnectionCacheBackdate{10};
// Above this many peers, a new peer's budget first drops the budgets with every permit free.
inline constexpr std::size_t kPeerBudgetIdleSweepAt = 40'000;

using SendResult = Result<void, GossipError>;

// A permit of a shared semaphore that keeps its semaphore alive.
class OwnedPermit {
 public:
  OwnedPermit(std::shared_ptr<runtime::Semaphore> semaphore, runtime::SemaphorePermit permit)
      : semaphore_(std::move(semaphore)), permit_(std::move(permit)) {}

 private:
  std::shared_ptr<runtime::Semaphore> semaphore_;  // destroyed after the permit
  runtime::SemaphorePermit permit_;
};

// Send budgets by peer id; a peer's budget is created at its first send attempt with the
// per-peer count of that moment.
class PeerFanoutBudgets {
 public:
  std::optional<OwnedPermit> try_take(const std::string& peer_id);
  std::size_t size() const;

 private:
  struct Budget {
    std::shared_ptr<runtime::Semaphore> semaphore;
    std::size_t permits = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Budget> budgets_;
};

PeerFanoutBudgets& PEER_FANOUT_BUDGETS();

// Both budgets of one QUIC send, returned when the send task ends.
struct SendPermits {
  runtime::SemaphorePermit global;
  OwnedPermit peer;
};

// A global then a per-peer permit, without waiting; when either is missing the send is skipped
// and counted (a global permit already taken goes back).
std::optional<SendPermits> take_send_budgets(runtime::Semaphore& global, PeerFanoutBudgets& peers,
                                             const std::string& peer_id, std::string_view kind_name);

struct QuicSendInputs {
  Bytes payload;  // the encoded signed envelope, sent as the whole stream
  std::string peer_id;
  Bytes datagram;  // the same envelope framed for UDP
  std::optional<SocketAddr> udp_addr;
  std::optional<SendPermits> permits;
  std::shared_ptr<QuicConnection> connection;
  std::shared_ptr<const GossipUdpPath> udp;
  std::shared_ptr<PeerManager> peers;
  std::shared_ptr<SharedTargetCache> target_cache;
  std::string_view kind_name;  // a static text
  std::chrono::milliseconds open_timeout{1000};
  std::chrono::milliseconds write_timeout{2000};
  bool udp_fallback_ok = false;
};

// Opens a unidirectional stream and writes the payload, each phase against its deadline; feeds
// the peer's breaker and the stream counters; clears a dead connection and marks the target
// cache stale; falls back to one datagram where allowed. The fall-back never changes the result.
runtime::Task<SendResult> send_quic_fanout(QuicSendInputs in);

// Runs `task` in `group`; the receiver yields its result, a TaskJoin for an exception that ended
// it, or nothing when it was cancelled or the group refused it.
runtime::OneShotReceiver<SendResult> spawn_send_task(runtime::TaskGroup& group, runtime::Task<SendResult> task);

// Waits for every send of one broadcast, adds them to GOSSIP_DELIVERY_STATS under `kind_name`
// and warns when none was delivered.
runtime::Task<void> join_gossip_fanout(std::vector<runtime::OneShotReceiver<SendResult>> sends, std::string kind_name);

}  // namespace velta::network
