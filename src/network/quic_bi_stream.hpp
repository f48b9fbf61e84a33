#pragma once
// Requests on the bidirectional streams that a peer opens on an inbound connection: one request
// per stream, at most one reply, the send half finished after it.
//
// The whole request is read first (at most MAX_MESSAGE_SIZE bytes; receive credit follows the
// reader, and a longer stream is stopped) and then recognised by its form: "GET_PEERS" (peer
// exchange), "GET_LATEST_INDEX" (8-byte big-endian index of the newest block), otherwise an
// encoded GossipMessage dispatched by kind. Replies that this handler builds carry the node's
// own "ip:port" as sender, ttl 0 and protocol version 1; errors go back as RawJson "Error: {}".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "network/quic_connection.hpp"
#include "network/quic_finalized_resync.hpp"
#include "network/quic_message_kinds_tx.hpp"
#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::runtime {
class TaskGroup;
}  // namespace velta::runtime

namespace velta::network {

class PeerManager;

inline constexpr const char* kBiStreamLogTarget = "velta_blockchain::network::quic_transport";

// The most bytes a request may have.
inline constexpr std::int32_t MAX_MESSAGE_SIZE = 2'097'152;
// The whole request must arrive within this time; a stream still open after it is dropped.
inline constexpr std::chrono::seconds kBiStreamReadTimeout{60};
// Peer exchange: peers seen within this window, at most this many addresses.
inline constexpr std::chrono::seconds kPexActiveWindow{600};
inline constexpr std::size_t kPexMaxEntries = 256;
// The size of the task group that start-up gives the gossip hand-off.
inline constexpr std::size_t kGossipHandoffTaskLimit = 1'024;

// The inbound processing of one gossip message from `sender`.
using GossipProcessor = std::function<runtime::Task<void>(GossipMessage message, std::string sender)>;
// Records that the validator with this key was heard from.
using ValidatorSeenHook = std::function<runtime::Task<void>(crypto::Ed25519PublicKey key)>;

// The handlers above the network that bi-stream requests reach; filled at start-up.
struct BiStreamServices {
  QuicTxServices tx;  // BTX1 batches, single transactions, the Tx kind
  // The blocks a RequestBlockRange (label, peer, from, to) is answered with.
  std::function<runtime::Task<std::vector<blockchain::Block>>(std::string, std::string, std::uint64_t, std::uint64_t)>
      block_range;
  // The bundles a ResyncFinalizedRequest (label, request) is answered with.
  std::function<runtime::Task<std::vector<FinalizedBlockBundle>>(std::string, gossip::ResyncFinalizedRequest)>
      resync_request;
  ResyncResponseServices resync_response;
  // The slot a SlotQuery is answered with.
  std::function<runtime::Task<std::uint64_t>()> slot_query;
  // The block intake of a received block (rebuilt from shreds, or proposed).
  std::function<runtime::Task<Status>(blockchain::Block)> deliver_quic_block;
  // The tasks a request starts and does not wait for (the Tx kind's pipeline hand-off).
  std::shared_ptr<runtime::TaskGroup> tasks;
};

// What the handler of one connection's bi-streams needs; shared by the streams of a connection.
struct BiStreamContext {
  std::string peer_id;                         // the identity that the handshake bound
  std::shared_ptr<QuicConnection> connection;  // for its remote address
  std::shared_ptr<PeerManager> registry;       // null: no heartbeat note, an empty peer list
  // Index of the newest block of the chain; empty: the latest index is 0.
  std::function<runtime::Task<std::uint64_t>()> latest_index;
  std::string own_ip;          // this node's IP as text
  std::uint16_t own_port = 0;  // this node's QUIC port
  // Bounded; a message that finds it full (or absent) is skipped.
  std::shared_ptr<runtime::TaskGroup> gossip_tasks;
  GossipProcessor process_gossip;          // empty: handed-off messages are dropped
  ValidatorSeenHook mark_validator_seen;   // empty: nothing
  // Null: requests that need them are dropped with a debug line.
  std::shared_ptr<const BiStreamServices> services;
};

// Serves the one request of a bi-stream that the peer opened, then ends; both halves are
// dropped when it returns.
runtime::Task<void> handle_quic_stream(std::shared_ptr<const BiStreamContext> context,
                                       std::unique_ptr<SendStream> send, std::unique_ptr<RecvStream> recv);

// Writes `bytes`, finishes the send half and logs "📤 [{label}] Sent response to {peer}"; else
// "{label} write_all error: {}" or "{label} finish error: {}". Arguments must outlive the call.
runtime::Task<Status> send_response(std::string_view label, std::string_view peer, SendStream& send, ByteView bytes);

// Sends the RawJson reply "Error: {error}" and finishes the send half, ignoring failures; logs
// "❌ [{label}] Sent error to client: {error}". Arguments must outlive the call.
runtime::Task<void> send_error_reply(std::string_view own_ip, std::string_view label, std::string_view error,
                                     SendStream& send, std::uint16_t own_port);

// "<ip>:<port>", the sender of the replies built here.
std::string reply_sender(std::string_view own_ip, std::uint16_t own_port);

}  // namespace velta::network
