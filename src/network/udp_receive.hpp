#pragma once
// The UDP receive path of gossip: the loop that reads the gossip socket, its per-address and
// per-peer limits, the sorting of datagrams by frame kind, the intake of signed envelopes and
// the short-lived tasks that hand a received message to the inbound dispatch.
//
// The loop reads one datagram at a time into one reused 65,535-byte buffer; hellos are handled
// inside it, everything else is decoded (copied out of the buffer) and handed to a datagram
// task. Envelope tasks share kUdpEnvelopePermits permits and wait kUdpEnvelopePermitWait for
// one; plain-message tasks have a bound of their own and never wait. Back-pressure drops,
// never queues.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "network/gossip_message.hpp"
#include "network/socket_addr.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "util/bytes.hpp"
#include "util/sharded_map.hpp"

namespace velta::network {

class PeerManager;
class UdpSocket;

inline constexpr const char* kUdpLogTarget = "velta_blockchain::network::udp_and_connection";

inline constexpr std::size_t kUdpReceiveBufferBytes = 65'535;
inline constexpr std::size_t kUdpEnvelopePermits = 64;
inline constexpr auto kUdpEnvelopePermitWait = std::chrono::milliseconds(100);
// Plain-message tasks in flight at once; a datagram finding none free is dropped.
inline constexpr std::size_t kUdpMessagePermits = 64;
inline constexpr std::uint32_t kUdpSuspiciousFailures = 10;
inline constexpr auto kUdpVoteDedupClearPeriod = std::chrono::seconds(10);
inline constexpr auto kUdpFailureClearPeriod = std::chrono::seconds(60);
inline constexpr auto kUdpReceiveErrorPause = std::chrono::milliseconds(100);
inline constexpr auto kUdpInvalidEnvelopeLogWindow = std::chrono::seconds(5);
inline constexpr std::uint8_t kUdpHandedOnTtl = 5;
// Tasks the receive path may hold at once (datagram and liveness tasks together).
inline constexpr std::size_t kUdpMaxTasks = 4096;

// The process-wide semaphore of envelope tasks (kUdpEnvelopePermits permits).
runtime::Semaphore& udp_processing_semaphore();

// A UDP vote's de-duplication key: its block index and the first 8 bytes of the envelope's
// signer key, little-endian.
struct UdpVoteKey {
  std::uint64_t block_index = 0;
  std::uint64_t signer_prefix = 0;
  bool operator==(const UdpVoteKey&) const = default;
};
struct UdpVoteKeyHash {
  std::size_t operator()(const UdpVoteKey& k) const noexcept {
    return std::hash<std::uint64_t>{}(k.block_index * 0x9E3779B97F4A7C15ULL ^ k.signer_prefix);
  }
};

// The two short-window tables of the loop, emptied wholesale by its clearing tasks.
struct UdpReceiveTables {
  util::ShardedMap<UdpVoteKey, bool, UdpVoteKeyHash> udp_vote_dedup_set{16};
  // Saturating failure counts by source IP text.
  util::ShardedMap<std::string, std::uint32_t> udp_decode_failures{16};

  void count_failure(const IpAddr& ip);
  std::uint32_t failures(const IpAddr& ip) const;
};

// What the receive path hands on, and the handles it needs.
struct UdpReceiveServices {
  std::shared_ptr<PeerManager> peers;
  // The validator directory's sighting, given each signed envelope's sender key; unset: none.
  std::function<runtime::Task<void>(std::array<std::uint8_t, 32>)> mark_validator_seen;
  // This network's cluster identifier.
  std::array<std::uint8_t, 32> cluster_id{};
  // The UDP hello handler; awaited inside the loop. Unset: hellos are dropped.
  std::function<runtime::Task<void>(SocketAddr, Bytes)> hello;
  // The inbound dispatch; unset: handle_gossip_message.
  std::function<runtime::Task<void>(GossipMessage, SocketAddr)> dispatch;
  // The HTTP relay of a forwarded vote whose own signature checks; unset: none.
  std::function<void(vornic::VoteMessage)> relay_vote;
  // Per-address admission; unset: allow_udp_ingress.
  std::function<bool(const IpAddr&)> admit;
  // The envelope tasks' semaphore; null: udp_processing_semaphore().
  runtime::Semaphore* envelope_permits = nullptr;
};

// Hands the message to the installed gossip dispatcher; without one logs its kind at debug and drops it.
runtime::Task<void> handle_gossip_message(GossipMessage message, SocketAddr source);

class UdpReceiver {
 public:
  UdpReceiver(boost::asio::any_io_executor executor, UdpReceiveServices services);
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  // Cancels the tasks still running; stop() first lets them end while the receiver exists.
  ~UdpReceiver();

  // Cancels the loop's tasks and waits until all have ended.
  runtime::Task<void> stop();

  // The receive loop on `socket`, with its two clearing tasks; runs until cancelled.
  runtime::Task<void> run(std::shared_ptr<UdpSocket> socket);

  // One received datagram, from the ingress check on. `datagram` may be the loop's buffer:
  // whatever a spawned task keeps is copied first.
  runtime::Task<void> on_datagram(ByteView datagram, SocketAddr source);

  // The envelope intake: true when `payload` decoded as an envelope, whatever became of it.
  // Never waits; spawns a liveness task and a gated datagram task for an accepted envelope.
  bool decode_gossip_envelope(ByteView payload, const SocketAddr& source, std::size_t datagram_length);

  UdpReceiveTables& tables() { return tables_; }
  runtime::Semaphore& message_permits() { return message_permits_; }
  runtime::TaskGroup& tasks() { return tasks_; }

 private:
  runtime::Task<void> udp_datagram_task(GossipMessage message, SocketAddr source, std::size_t length,
                                        std::optional<runtime::SemaphorePermit> held, bool gated);
  runtime::Task<void> clear_periodically(bool vote_set);
  runtime::Task<void> hand_to_hello(const SocketAddr& source, ByteView payload);
  void spawn_datagram_task(GossipMessage message, const SocketAddr& source, std::size_t length, bool gated);

  UdpReceiveServices services_;
  UdpReceiveTables tables_;
  runtime::Semaphore message_permits_{kUdpMessagePermits};
  runtime::TaskGroup tasks_;
};

}  // namespace velta::network
