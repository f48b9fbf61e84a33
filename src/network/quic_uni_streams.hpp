#pragma once
// Unidirectional streams of an inbound peer connection: the per-connection acceptor, which
// also handles the connection's death (exact-handle cleanup, score change by error kind, the
// live-connection gauge), and the reception of one stream: one message per stream, read whole
// within its limit, charged to the peer's byte budget, then a raw transaction frame or one
// gossip envelope of this node's cluster dispatched by its kind. Nothing is ever written back.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/gossip_message.hpp"
#include "network/quic_connection.hpp"
#include "network/quic_message_kinds_blocks.hpp"
#include "network/quic_message_kinds_evidence.hpp"
#include "network/quic_message_kinds_slots.hpp"
#include "network/quic_message_kinds_tx.hpp"
#include "network/quic_message_kinds_votes.hpp"
#include "network/shred_receiver.hpp"
#include "runtime/task.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::network {

class PeerManager;

inline constexpr const char* kUniStreamLogTarget = "velta_blockchain::network::quic_listener";

struct UniStreamLimits {
  // The whole stream is read into one buffer of at most this many bytes; receive credit never
  // runs further ahead, and a longer stream is stopped.
  std::size_t read_limit = std::size_t{4} << 20;
  runtime::Duration read_timeout = std::chrono::seconds(10);
  // Stream tasks one connection may have running; a stream beyond them is dropped (stopped).
  std::size_t max_stream_tasks = 512;
};

// The handlers above the network that the kinds of unidirectional streams reach; one set for
// every connection, filled at start-up.
struct UniStreamServices {
  QuicTxServices tx;           // FBT1, FWTX, Tx
  VoteServices votes;          // Vote
  EvidenceServices evidence;   // SlashingEvidence, SurroundVoteEvidence
  SlotKindServices slots;      // SlotResponse, SlotBroadcast
  BlockKindServices blocks;    // BlockRequest, BlockResponse, BlockResponseChain, ProposedBlock
  // ValidatorAnnouncement, ValidatorSetSync, ValidatorSetSnapshot, ValidatorSetDelta and
  // ValidatorRecord of the peer; empty: dropped.
  std::function<runtime::Task<void>(std::string, GossipMessageData)> validator_set_message;
  // The directory's sighting of the peer (a validator key text); empty: nothing.
  std::function<runtime::Task<void>(std::string)> mark_validator_seen;
  // The spawned part of a ProposalHeader; empty: dropped after the receipt line.
  std::function<runtime::Task<void>(gossip::ProposalHeader)> proposal_header;
  // Raises the announced height of a peer's record.
  std::function<void(const std::string&, std::uint64_t)> raise_peer_height;
  // A block a connection's shreds rebuilt: import, validation and the follower vote. Empty:
  // the block is dropped with a line.
  std::function<runtime::Task<void>(blockchain::Block)> shred_block_completed;
  // The tasks spawned per received message; a message that finds it full (or absent) is
  // skipped with a trace line.
  std::shared_ptr<runtime::TaskGroup> tasks;
};

// What every stream task of one inbound connection shares.
struct InboundPeerContext {
  std::string peer_id;  // the node id the connection's handshake authenticated
  std::shared_ptr<QuicConnection> connection;
  std::shared_ptr<PeerManager> peers;
  std::array<std::uint8_t, 32> cluster_id{};  // envelopes of any other cluster are foreign
  UniStreamLimits limits;
  // Null: every kind with a handler is dropped with a debug line.
  std::shared_ptr<const UniStreamServices> services;
  // The connection's shreds, collected until a block rebuilds.
  std::shared_ptr<ShredReceiver> shreds = std::make_shared<ShredReceiver>();
};

// How a stream task ended.
enum class UniStreamOutcome : std::uint8_t {
  Empty,
  ReadTimeout,
  ReadError,
  RateLimited,
  BatchFrame,        // "FBT1"
  ForwardedTxFrame,  // "FWTX" followed by a transaction
  DecodeError,
  ForeignCluster,
  Dispatched,
};

// How the reception treats a payload kind.
enum class UniKindHandling : std::uint8_t {
  Heartbeat,   // a debug line, nothing else
  Handled,     // a kind handler of the services
  ShardDrop,   // shard messages: dropped
  Unexpected,  // refused with a warning
};

// The handling of the payload kind `kind_index` (variant index of GossipMessageData).
UniKindHandling uni_kind_handling(std::size_t kind_index);

// Dispatches one received message by its kind.
runtime::Task<void> dispatch_uni_message(std::shared_ptr<const InboundPeerContext> ctx, GossipMessage message);

// handle_uni_stream: the task of one accepted unidirectional stream.
runtime::Task<UniStreamOutcome> handle_uni_stream(std::shared_ptr<const InboundPeerContext> ctx,
                                                  std::unique_ptr<RecvStream> stream);

// The score change that a dying connection's error kind carries; none for LocallyClosed.
std::optional<float> connection_error_score_change(ConnectionErrorKind kind);

// Peers whose QUIC state holds a connection and that were seen less than 45 whole seconds ago.
std::size_t count_live_quic_connections(PeerManager& peers);

// The "active_quic_connections" gauge.
void set_active_quic_connections(std::size_t count);

// Scores the error against the peer and recounts the live connections into the gauge.
runtime::Task<void> handle_connection_error(std::shared_ptr<PeerManager> peers, std::string peer_id,
                                            ConnectionError error);

// accept_unidirectional_streams: one task per stream the peer opens, until the connection
// ends; then the exact-handle cleanup of this connection and handle_connection_error. Stream
// tasks still running then are cancelled and awaited.
runtime::Task<void> accept_unidirectional_streams(std::shared_ptr<const InboundPeerContext> ctx);

}  // namespace velta::network
