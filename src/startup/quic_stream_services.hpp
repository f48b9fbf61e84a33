#pragma once
// The running node's handlers behind the message kinds of QUIC streams: transaction ingress,
// the Vornic engine's vote admission, the evidence sets, the validator directory, the slot
// manager, block serving over the chain and the main database, and the block intake.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "blockchain/block.hpp"
#include "network/quic_bi_stream.hpp"
#include "network/quic_uni_streams.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/vote_admission.hpp"

namespace velta::runtime {
class TaskGroup;
}
namespace velta::network {
class PeerManager;
}
namespace velta::blockchain {
class Blockchain;
}

namespace velta::startup {

// Tasks that received messages start (votes, block answers, proposals, imports) at once.
inline constexpr std::size_t kStreamMessageTaskLimit = 1'024;

// A received proposal (or a fetched block) to the proposed-block intake, with the peer label.
using ProposedBlockIntake = std::function<runtime::Task<Status>(blockchain::Block, std::string)>;
// A block received on a bi-stream (rebuilt from shreds, proposed, finalized) to block intake.
using QuicBlockDelivery = std::function<runtime::Task<Status>(blockchain::Block)>;

// STAND-INs until the intakes exist: every block is refused.
runtime::Task<Status> proposed_block_intake_stand_in(blockchain::Block block, std::string peer);
runtime::Task<Status> quic_block_delivery_stand_in(blockchain::Block block);

struct NodeStreamBindings {
  std::shared_ptr<network::PeerManager> peer_manager;
  std::shared_ptr<runtime::RwLock<blockchain::Blockchain>> chain;
  // Bounded; per-message tasks beyond it are skipped.
  std::shared_ptr<runtime::TaskGroup> tasks;
  ProposedBlockIntake handle_proposed_block = proposed_block_intake_stand_in;
  QuicBlockDelivery deliver_quic_block = quic_block_delivery_stand_in;
};

// What the follower handling of a block rebuilt from shreds reaches; empty members take the
// process's own.
struct ShredCompletionServices {
  std::function<vornic::EngineHandle()> engine;  // vornic::global_bft_engine
  vornic::LiveVoteVerifier validate;              // vornic::live_vote_verifier (lightweight validation)
  vornic::VoteBroadcast broadcast;                // vornic::own_vote_broadcast
};

// A block a connection's shreds rebuilt: imported into the engine (a failure is only logged),
// validated (texts with "Duplicate", "already" or "same hash" still allow the vote), its parent
// recorded, then this node's follower vote cast, stored as its own and broadcast.
runtime::Task<void> complete_shred_block(ShredCompletionServices services, blockchain::Block block);

// Vote admission through the process-wide engine (process_vote under a read guard waited for
// at most 500 ms, source "quic_unistream"), stakes from the validator directory, the +5.0
// score of the sender in `peers`.
network::VoteServices node_vote_services(std::shared_ptr<network::PeerManager> peers);

std::shared_ptr<const network::UniStreamServices> node_uni_stream_services(const NodeStreamBindings& bindings);
std::shared_ptr<const network::BiStreamServices> node_bi_stream_services(const NodeStreamBindings& bindings);

// The stream and gossip answer for an engine admission outcome.
network::VoteOutcome vote_outcome_of(vornic::VoteAdmission admission);

}  // namespace velta::startup
