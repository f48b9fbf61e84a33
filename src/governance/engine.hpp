#pragma once
// The governance engine: stake-weighted proposals decided by a tick. A tick closes the voting
// of every proposal whose voting period has ended, tallies its votes, passes it (behind a
// delay) or rejects it with a reason, and executes the passed proposals whose delay has run
// out. Positions are slots: the driver passes the chain's current slot.
//
// No path of the node adds proposals or votes; the tables start empty at every start.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace velta::storage {
class Store;
}

namespace velta::governance {

inline constexpr std::string_view kGovernanceLogTarget = "velta_blockchain::governance";

// Delays between passing and execution, in slots.
inline constexpr std::uint64_t kExecutionDelaySlots = 172'800;
inline constexpr std::uint64_t kCriticalExecutionDelaySlots = 3'600;

inline constexpr std::string_view kGovernanceFamily = "governance_proposals";
inline constexpr std::string_view kNextProposalIdKey = "meta:next_proposal_id";

struct ParameterChange {
  std::string key;
  std::string value;
};
struct FeatureGate {
  std::string name;
  bool enabled = false;
};
struct TreasurySpend {
  std::string recipient;
  std::string memo;
  std::uint64_t amount = 0;
};
struct SoftwareUpgrade {
  std::string version;
  std::uint64_t upgrade_slot = 0;
};
struct SlashValidator {
  std::string pubkey;
  std::string evidence;
  std::uint16_t bps = 0;
};
struct Emergency {
  std::string text;
};
struct Signaling {
  std::string text;
};
using ProposalAction =
    std::variant<ParameterChange, FeatureGate, TreasurySpend, SoftwareUpgrade, SlashValidator, Emergency, Signaling>;

// "ParameterChange", "FeatureGate", ...
std::string_view action_name(const ProposalAction& action);

struct Voting {
  bool operator==(const Voting&) const = default;
};
struct Passed {
  std::uint64_t executable_slot = 0;
  bool operator==(const Passed&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
struct Executed {
  std::uint64_t slot = 0;
  bool operator==(const Executed&) const = default;
};
// Set by no rule; a tick leaves it unchanged.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
using ProposalStatus = std::variant<Voting, Passed, Rejected, Executed, Cancelled>;

struct GovernanceProposal {
  std::uint64_t id = 0;
  ProposalStatus status = Voting{};
  ProposalAction action = Signaling{};
  std::uint64_t voting_end_slot = 0;
  bool critical = false;
  std::string title;
  std::string description;
  std::string proposer;
};

enum : std::uint8_t { kVoteYes = 0, kVoteNo = 1 };  // any other choice abstains

struct GovernanceVote {
  std::string voter;
  std::uint64_t stake = 0;
  std::uint8_t choice = kVoteYes;
};

struct ProposalTally {
  std::uint64_t yes = 0;
  std::uint64_t no = 0;
  std::uint64_t abstain = 0;
  std::uint64_t total_stake = 0;
  std::uint64_t vote_count = 0;
};

struct GovernanceOutcome {
  std::uint64_t proposal_id = 0;
  std::string action;
  bool applied = false;
  std::string detail;
};

// The quorum and approval rules (computed in 128 bits, so no stake overflows them).
bool quorum_met(std::uint64_t participation, std::uint64_t total_stake);
bool approval_met(std::uint64_t yes, std::uint64_t decided, bool critical);

class GovernanceEngine {
 public:
  using StatusChange = std::pair<std::uint64_t, ProposalStatus>;

  // One tick at `slot`: evaluates the proposals under the engine lock, then executes the
  // ones that reached Executed, outside it, in order. Returns their outcomes.
  std::vector<GovernanceOutcome> governance_tick(std::uint64_t slot, std::uint64_t total_stake);

  // The decision step alone (takes the engine lock); the list of status changes.
  std::vector<StatusChange> evaluate_proposals(std::uint64_t slot, std::uint64_t total_stake);

  // Nothing when the proposal has no vote list.
  std::optional<ProposalTally> tally_votes(std::uint64_t proposal_id, std::uint64_t total_stake) const;

  // Runs one action; its log line, `applied` and detail.
  GovernanceOutcome governance_apply_proposal(std::uint64_t proposal_id, const ProposalAction& action);

  std::optional<GovernanceProposal> proposal(std::uint64_t id) const;
  std::optional<std::string> parameter(const std::string& key) const;
  std::optional<bool> feature_gate(const std::string& name) const;

  // Test-only: the node has no path that fills the tables.
  void insert_proposal_for_testing(GovernanceProposal proposal);
  void add_vote_for_testing(std::uint64_t proposal_id, GovernanceVote vote);

 private:
  std::optional<ProposalTally> tally_locked(std::uint64_t proposal_id, std::uint64_t total_stake) const;
  std::vector<StatusChange> evaluate_locked(std::uint64_t slot, std::uint64_t total_stake);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, GovernanceProposal> proposals_;
  std::unordered_map<std::uint64_t, std::vector<GovernanceVote>> votes_;

  mutable std::shared_mutex parameters_mutex_;
  std::unordered_map<std::string, std::string> parameters_;
  mutable std::shared_mutex gates_mutex_;
  std::unordered_map<std::string, bool> feature_gates_;
};

// The process-wide next proposal id, 1 at start.
std::atomic<std::uint64_t>& next_proposal_id();

// Raises `counter` to the 8-byte big-endian value under "meta:next_proposal_id" of the
// governance family when that is larger. Nothing without the store or the family; a read
// error is logged and changes nothing.
void restore_next_proposal_id(const storage::Store* store, std::atomic<std::uint64_t>& counter);

// The process-wide engine, made on first use (restoring the id from the main database).
GovernanceEngine& governance_engine();

}  // namespace velta::governance
