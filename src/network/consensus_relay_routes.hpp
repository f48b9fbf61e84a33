#pragma once
// The consensus relay routes: votes, blocks and transactions that peers push over HTTP, and
// the recent-votes view. Mounted in the node's route tree and, routes 1-4 only, on the
// consensus port.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "http/routes.hpp"
#include "network/tx_frames.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/vote_admission.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::blockchain {
class Blockchain;
}

namespace velta::network {

inline constexpr std::uint64_t kVoteRelayBodyLimit = 65'536;
inline constexpr std::uint64_t kBlockRelayRouteLimit = 16'777'216;
inline constexpr std::uint64_t kTransactionRelayLimit = 524'288;
inline constexpr std::uint64_t kRelayBatchMax = 8'192;
inline constexpr std::size_t kRelaySubmitChunk = 64;
inline constexpr std::size_t kRelayBatchAdmissionConcurrency = 256;
inline constexpr std::uint64_t kRecentVotesDefaultLimit = 32;
inline constexpr std::uint64_t kRecentVotesMaxLimit = 512;
inline constexpr std::string_view kHttpBlockRelaySource = "http-block-relay";

// The proposed-block intake: the block and its source label; success or the refusal text.
using RelayedBlockIntake = std::function<runtime::Task<Status>(blockchain::Block, std::string)>;

// What the relay handlers reach. Empty members take the running node's services (see the .cpp).
struct ConsensusRelayServices {
  std::function<vornic::EngineHandle()> engine;
  std::function<runtime::Task<Result<vornic::VoteAdmission>>(vornic::VornicBft&, vornic::SignedVote)> admit_vote;
  // The ancient gate: latest chain slot, finalized slot and the margin.
  std::function<std::uint64_t()> latest_chain_slot;
  std::function<std::uint64_t()> finalized_slot;
  std::function<std::uint64_t()> ancient_margin;
  std::function<void(vornic::VoteMessage)> relay_vote_onward;
  std::function<void(blockchain::Block)> relay_block_onward;
  // The chain-state lock, for the materialization lookup; null: every accepted block is staged.
  std::function<std::shared_ptr<runtime::RwLock<blockchain::Blockchain>>()> chain;
  RelayedBlockIntake handle_proposed_block;
  // One transaction into the ingress: success or the refusal text.
  std::function<runtime::Task<Status>(transaction::Transaction)> submit_transaction;
  // Batch admission of a decoded binary batch: the four counts, or the batch's refusal text.
  std::function<runtime::Task<Result<BatchAdmissionCounts>>(std::vector<transaction::Transaction>)>
      submit_transaction_batch;
  // The current slot for the signature checks (0 without a slot manager).
  std::function<std::uint64_t()> current_slot;
};

// The services with every empty member filled with the node's own.
ConsensusRelayServices with_node_relay_defaults(ConsensusRelayServices services);

// VELTA_VOTE_RELAY_LOCK_TIMEOUT_MS: trimmed, '+' allowed; below 500 or invalid: 8,000 ms.
std::chrono::milliseconds vote_relay_lock_timeout(const std::optional<std::string>& text);
// The recent-votes limit of a `limit` value: 32 when absent or invalid, else within 1..512.
std::uint64_t recent_votes_limit(const std::optional<std::string>& text);
// ceil(2 * total / 3) without overflow.
std::uint64_t recent_votes_quorum_threshold(std::uint64_t total_stake);

runtime::Task<http::Response> handle_vote_relay(vornic::VoteMessage vote, const ConsensusRelayServices& services);
runtime::Task<http::Response> handle_recent_votes(std::optional<std::string> limit, const ConsensusRelayServices& services);
runtime::Task<http::Response> handle_relayed_block(blockchain::Block block, const ConsensusRelayServices& services);
runtime::Task<http::Response> handle_block_relay_bin(std::string body, const ConsensusRelayServices& services);
runtime::Task<http::Response> handle_transaction_relay(transaction::Transaction tx, const ConsensusRelayServices& services);
runtime::Task<http::Response> handle_transaction_batch_relay(std::vector<transaction::Transaction> txs,
                                                             const ConsensusRelayServices& services);
runtime::Task<http::Response> handle_transaction_batch_relay_bin(std::string body, const ConsensusRelayServices& services);

// The handlers of the seven relay routes and the recent-votes view, by route key
// ("POST /consensus/votes/relay"), for the node's route tree.
std::map<std::string, http::Handler> consensus_relay_handlers(std::shared_ptr<const ConsensusRelayServices> services);
// Typed-body checks of the JSON relay routes by route key: a body that does not decode as the
// route's type is refused ("Request body deserialize error: {}") before the handler runs.
std::map<std::string, http::Guard> consensus_relay_body_guards();

// The consensus port's four routes with the same limits.
http::RouteSet consensus_port_routes(std::shared_ptr<const ConsensusRelayServices> services);

}  // namespace velta::network
