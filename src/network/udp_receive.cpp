#include "network/udp_receive.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "crypto/ed25519.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_dispatch.hpp"
#include "network/gossip_envelope.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "network/socket_addr_asio.hpp"
#include "network/udp_frame.hpp"
#include "network/udp_ingress.hpp"
#include "network/udp_receive.hpp"
#include "network/udp_socket.hpp"
#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::network {
namespace {

// "[cf, ab, 05]": the first 48 bytes as two-digit hexadecimal.
std::string udp_intake_prefix_text(ByteView payload) {
  std::string out = "[";
  const std::size_t n = std::min<std::size_t>(payload.size(), 48);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:02x}", payload[i]);
  }
  out += "]";
  return out;
}

std::uint64_t udp_signer_prefix(const Bytes& key) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8 && i < key.size(); ++i) v |= static_cast<std::uint64_t>(key[i]) << (8 * i);
  return v;
}

}  // namespace

runtime::Semaphore& udp_processing_semaphore() {
  static runtime::Semaphore semaphore(kUdpEnvelopePermits);
  return semaphore;
}

void UdpReceiveTables::count_failure(const IpAddr& ip) {
  udp_decode_failures.upsert(
      ip.to_string(), [] { return std::uint32_t{0}; },
      [](std::uint32_t& count) {
        if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
      });
}

std::uint32_t UdpReceiveTables::failures(const IpAddr& ip) const {
  return udp_decode_failures.get(ip.to_string()).value_or(0);
}

runtime::Task<void> handle_gossip_message(GossipMessage message, SocketAddr source) {
  auto dispatcher = installed_gossip_dispatcher();
  if (!dispatcher) {
    VLOG_DEBUG(kUdpLogTarget, "Gossip {} from {} ({}) not dispatched", message_kind_name(message.data), message.sender,
               source.to_string());
    co_return;
  }
  co_await dispatcher->handle_gossip_message(std::move(message), source);
}

UdpReceiver::UdpReceiver(boost::asio::any_io_executor executor, UdpReceiveServices services)
    : services_(std::move(services)), tasks_(std::move(executor), kUdpMaxTasks) {
  if (!services_.dispatch) services_.dispatch = handle_gossip_message;
  if (!services_.admit) {
    services_.admit = [](const IpAddr& ip) { return allow_udp_ingress(to_asio_address(ip)); };
  }
  if (services_.envelope_permits == nullptr) services_.envelope_permits = &udp_processing_semaphore();
}

UdpReceiver::~UdpReceiver() { tasks_.cancel_all(); }

runtime::Task<void> UdpReceiver::stop() { co_await tasks_.stop(); }

runtime::Task<void> UdpReceiver::clear_periodically(bool vote_set) {
  for (;;) {
    co_await runtime::sleep(vote_set ? runtime::Duration(kUdpVoteDedupClearPeriod) : runtime::Duration(kUdpFailureClearPeriod));
    if (vote_set) {
      tables_.udp_vote_dedup_set.clear();
    } else {
      tables_.udp_decode_failures.clear();
    }
  }
}

runtime::Task<void> UdpReceiver::run(std::shared_ptr<UdpSocket> socket) {
  tasks_.try_spawn(clear_periodically(true));
  tasks_.try_spawn(clear_periodically(false));
  Bytes buffer(kUdpReceiveBufferBytes, 0);
  for (;;) {
    auto receiving = socket->receive_from(std::span<std::uint8_t>(buffer));
    auto got = co_await std::move(receiving);
    if (!got) {
      if (got.error().icmp_report) continue;
      VLOG_ERROR(kUdpLogTarget, "UDP recv_from failed: {}", got.error().text);
      co_await runtime::sleep(kUdpReceiveErrorPause);
      continue;
    }
    co_await on_datagram(ByteView(buffer.data(), got->length), got->source);
  }
}

runtime::Task<void> UdpReceiver::on_datagram(ByteView datagram, SocketAddr source) {
  const std::string from = source.to_string();
  if (!services_.admit(source.ip)) {
    VLOG_TRACE(kUdpLogTarget, "[UDP] Per-peer rate limit exceeded for {} — dropping packet", from);
    co_return;
  }
  if (const auto failures = tables_.failures(source.ip); failures >= kUdpSuspiciousFailures) {
    VLOG_TRACE(kUdpLogTarget, "[UDP] Continuing decode for suspicious peer {} ({} failures)", from, failures);
  }
  VLOG_DEBUG(kUdpLogTarget, "UDP RECV from {}: {} bytes", from, datagram.size());
  const auto frame = parse_udp_frame(datagram);
  if (!frame) {
    tables_.count_failure(source.ip);
    VLOG_WARN(kUdpLogTarget, "[UDP] Dropped packet from {} (len={}): Magic mismatch or invalid format", from,
              datagram.size());
    co_return;
  }
  const std::size_t length = datagram.size();
  if (!frame->kind) {
    if (decode_gossip_envelope(frame->payload, source, length)) co_return;
    co_await hand_to_hello(source, frame->payload);
    co_return;
  }
  switch (*frame->kind) {
    case UdpFrameKind::hello:
      co_await hand_to_hello(source, frame->payload);
      co_return;
    case UdpFrameKind::envelope: {
      if (decode_gossip_envelope(frame->payload, source, length)) co_return;
      Bytes tagged;
      tagged.reserve(frame->payload.size() + 1);
      tagged.push_back(static_cast<std::uint8_t>(UdpFrameKind::envelope));
      tagged.insert(tagged.end(), frame->payload.begin(), frame->payload.end());
      if (decode_gossip_envelope(tagged, source, length)) co_return;
      const auto inner = parse_udp_frame(frame->payload);
      if (inner && inner->kind == UdpFrameKind::envelope && decode_gossip_envelope(inner->payload, source, length)) {
        co_return;
      }
      tables_.count_failure(source.ip);
      co_return;
    }
    case UdpFrameKind::message: {
      auto decoded = decode_gossip_message(frame->payload);
      if (!decoded) co_return;
      decoded->sender = from;
      spawn_datagram_task(std::move(*decoded), source, length, false);
      co_return;
    }
  }
}

runtime::Task<void> UdpReceiver::hand_to_hello(const SocketAddr& source, ByteView payload) {
  if (!services_.hello) co_return;
  Bytes copy(payload.begin(), payload.end());
  auto handling = services_.hello(source, std::move(copy));
  co_await std::move(handling);
}

bool UdpReceiver::decode_gossip_envelope(ByteView payload, const SocketAddr& source, std::size_t datagram_length) {
  const std::string from = source.to_string();
  auto decoded = decode_envelope(payload);
  if (!decoded) {
    VLOG_WARN(kUdpLogTarget,
              "[UDP] Failed to deserialize GossipEnvelope from {} (len={}, prefix={}, configured_err={}, default_err={})",
              from, payload.size(), udp_intake_prefix_text(payload), decoded.error().configured_err.message,
              decoded.error().default_err.message);
    return false;
  }
  tables_.udp_decode_failures.erase(source.ip.to_string());
  GossipEnvelope& envelope = *decoded;
  if (envelope.cluster_id != services_.cluster_id) {
    VLOG_WARN(kUdpLogTarget, "Ignoring UDP gossip from foreign cluster: {}", from);
    return true;
  }
  if (!verify_envelope_signature(envelope)) {
    util::throttled_log("udp_invalid_envelope_a", kUdpInvalidEnvelopeLogWindow, [&](std::string_view suffix) {
      VLOG_WARN(kUdpLogTarget, "[throttled] Dropping invalid/unsigned UDP envelope from {}{}", from, suffix);
    });
    return true;
  }
  if (envelope.trace_id) {
    VLOG_DEBUG(kUdpLogTarget, "UDP GossipEnvelope received trace_id={} from={}", *envelope.trace_id, from);
  }
  const Bytes& signer = *envelope.sender_pubkey;  // present: the signature checked
  if (const auto* vote = std::get_if<gossip::Vote>(&envelope.data)) {
    const std::uint64_t slot = vote->vote.block_index;
    if (!tables_.udp_vote_dedup_set.try_insert(UdpVoteKey{slot, udp_signer_prefix(signer)}, true)) {
      VLOG_DEBUG(kUdpLogTarget, "[UDP DEDUP] Skipping duplicate vote for slot {} from {}", slot, from);
      return true;
    }
    VLOG_DEBUG(kUdpLogTarget, "[UDP RECV] Received VOTE from {} for slot {}", from, slot);
    if (services_.relay_vote && vornic::vote_message_signature_valid(vote->vote)) services_.relay_vote(vote->vote);
  }
  std::string sender = util::base58_encode(signer);
  if (signer.size() == 32 && crypto::ed25519_is_valid_point(signer) && services_.mark_validator_seen) {
    std::array<std::uint8_t, 32> key{};
    std::copy(signer.begin(), signer.end(), key.begin());
    if (!tasks_.try_spawn(services_.mark_validator_seen(key))) {
      VLOG_DEBUG(kUdpLogTarget, "[UDP PROC] No room for the liveness task of {}", sender);
    }
  }
  GossipMessage message{kGossipProtocolVersion, std::move(sender), std::move(envelope.data), kUdpHandedOnTtl, {}};
  spawn_datagram_task(std::move(message), source, datagram_length, true);
  return true;
}

void UdpReceiver::spawn_datagram_task(GossipMessage message, const SocketAddr& source, std::size_t length, bool gated) {
  std::optional<runtime::SemaphorePermit> held;
  if (!gated) {
    held = message_permits_.try_acquire();
    if (!held) {
      VLOG_DEBUG(kUdpLogTarget, "[UDP PROC] Dropping plain gossip message from {} - no task permit free",
                 source.to_string());
      return;
    }
  }
  if (!tasks_.try_spawn(udp_datagram_task(std::move(message), source, length, std::move(held), gated))) {
    VLOG_DEBUG(kUdpLogTarget, "[UDP PROC] Dropping packet from {} - task limit reached", source.to_string());
  }
}

runtime::Task<void> UdpReceiver::udp_datagram_task(GossipMessage message, SocketAddr source, std::size_t length,
                                                   std::optional<runtime::SemaphorePermit> held, bool gated) {
  if (gated) {
    held = co_await services_.envelope_permits->try_acquire_for(kUdpEnvelopePermitWait);
    if (!held) {
      VLOG_DEBUG(kUdpLogTarget, "[UDP PROC] Dropping packet - semaphore timeout (backpressure)");
      co_return;
    }
  }
  auto& peers = services_.peers;
  if (peers) {
    if (!peers->admit_bytes(message.sender, length)) {
      VLOG_WARN(kUdpLogTarget, "[DoS] UDP Rate Limit exceeded for {}", message.sender);
      co_return;
    }
    if (peers->peers().contains(message.sender) || peers->has_room_for_new_record()) {
      refresh_gossip_addr(source, *peers, message.sender);
    } else {
      VLOG_DEBUG(kUdpLogTarget, "[UDP] Registry holds {} peers; no record for {}", peers->peers().size(),
                 message.sender);
    }
  }
  auto dispatching = services_.dispatch(std::move(message), source);
  co_await std::move(dispatching);
}

}  // namespace velta::network
