#include "governance/engine.hpp"

#include <fmt/format.h>

#include "storage/database.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"

namespace velta::governance {

namespace {

using u128_t = unsigned __int128;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string one_decimal(double value) { return fmt::format("{:.1f}", value); }

}  // namespace

std::string_view action_name(const ProposalAction& action) {
  static constexpr std::string_view kNames[] = {"ParameterChange", "FeatureGate",    "TreasurySpend", "SoftwareUpgrade",
                                                "SlashValidator",  "Emergency",      "Signaling"};
  static_assert(std::size(kNames) == std::variant_size_v<ProposalAction>);
  return kNames[action.index()];
}

bool quorum_met(std::uint64_t participation, std::uint64_t total_stake) {
  return total_stake != 0 && u128_t{participation} * 3 >= u128_t{total_stake};
}

bool approval_met(std::uint64_t yes, std::uint64_t decided, bool critical) {
  if (decided == 0) return false;
  return critical ? u128_t{yes} * 4 >= u128_t{decided} * 3 : u128_t{yes} * 3 >= u128_t{decided} * 2;
}

std::optional<ProposalTally> GovernanceEngine::tally_locked(std::uint64_t proposal_id,
                                                            std::uint64_t total_stake) const {
  auto it = votes_.find(proposal_id);
  if (it == votes_.end()) return std::nullopt;
  ProposalTally tally;
  tally.total_stake = total_stake;
  for (const GovernanceVote& vote : it->second) {
    std::uint64_t& sum = vote.choice == kVoteYes ? tally.yes : vote.choice == kVoteNo ? tally.no : tally.abstain;
    sum = add_saturating(sum, vote.stake);
    ++tally.vote_count;
  }
  return tally;
}

std::optional<ProposalTally> GovernanceEngine::tally_votes(std::uint64_t proposal_id,
                                                           std::uint64_t total_stake) const {
  std::lock_guard lock(mutex_);
  return tally_locked(proposal_id, total_stake);
}

std::vector<GovernanceEngine::StatusChange> GovernanceEngine::evaluate_locked(std::uint64_t slot,
                                                                              std::uint64_t total_stake) {
  std::vector<StatusChange> changes;
  for (auto& [id, proposal] : proposals_) {
    if (const auto* passed = std::get_if<Passed>(&proposal.status)) {
      if (slot >= passed->executable_slot) {
        proposal.status = Executed{slot};
        changes.emplace_back(id, proposal.status);
      }
      continue;
    }
    if (!std::holds_alternative<Voting>(proposal.status) || slot < proposal.voting_end_slot) continue;
    const std::optional<ProposalTally> tally = tally_locked(id, total_stake);
    const std::uint64_t participation =
        tally ? add_saturating(add_saturating(tally->yes, tally->no), tally->abstain) : 0;
    if (!tally || !quorum_met(participation, total_stake)) {
      const double total = total_stake == 0 ? 1.0 : static_cast<double>(total_stake);
      proposal.status = Rejected{
          fmt::format("No quorum: {}% of stake voted", one_decimal(static_cast<double>(participation) / total * 100.0))};
    } else {
      const std::uint64_t decided = add_saturating(tally->yes, tally->no);
      if (approval_met(tally->yes, decided, proposal.critical)) {
        const std::uint64_t delay = proposal.critical ? kCriticalExecutionDelaySlots : kExecutionDelaySlots;
        proposal.status = Passed{add_saturating(slot, delay)};
      } else {
        const double denominator = decided == 0 ? 1.0 : static_cast<double>(decided);
        proposal.status = Rejected{fmt::format("Threshold not met: {}% approved",
                                               one_decimal(static_cast<double>(tally->yes) / denominator * 100.0))};
      }
    }
    changes.emplace_back(id, proposal.status);
  }
  return changes;
}

std::vector<GovernanceEngine::StatusChange> GovernanceEngine::evaluate_proposals(std::uint64_t slot,
                                                                                 std::uint64_t total_stake) {
  std::lock_guard lock(mutex_);
  return evaluate_locked(slot, total_stake);
}

std::vector<GovernanceOutcome> GovernanceEngine::governance_tick(std::uint64_t slot, std::uint64_t total_stake) {
  std::vector<std::pair<std::uint64_t, std::optional<ProposalAction>>> to_execute;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, status] : evaluate_locked(slot, total_stake)) {
      if (!std::holds_alternative<Executed>(status)) continue;
      auto it = proposals_.find(id);
      to_execute.emplace_back(id, it == proposals_.end() ? std::nullopt : std::optional(it->second.action));
    }
  }
  std::vector<GovernanceOutcome> outcomes;
  for (const auto& [id, action] : to_execute) {
    if (!action) {
      VLOG_ERROR(kGovernanceLogTarget, "[governance] proposal {} reached Executed but action lookup returned None", id);
      continue;
    }
    outcomes.push_back(governance_apply_proposal(id, *action));
  }
  return outcomes;
}

GovernanceOutcome GovernanceEngine::governance_apply_proposal(std::uint64_t id, const ProposalAction& action) {
  GovernanceOutcome outcome{id, std::string(action_name(action)), true, {}};
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ParameterChange>) {
          {
            std::unique_lock lock(parameters_mutex_);
            parameters_[a.key] = a.value;
          }
          VLOG_INFO(kGovernanceLogTarget, "[governance] proposal {} applied ParameterChange {}={}", id, a.key, a.value);
          outcome.detail = fmt::format("{} := {}", a.key, a.value);
        } else if constexpr (std::is_same_v<A, FeatureGate>) {
          {
            std::unique_lock lock(gates_mutex_);
            feature_gates_[a.name] = a.enabled;
          }
          VLOG_INFO(kGovernanceLogTarget, "[governance] proposal {} applied FeatureGate {}={}", id, a.name, a.enabled);
          outcome.detail = fmt::format("{} := {}", a.name, a.enabled);
        } else if constexpr (std::is_same_v<A, TreasurySpend>) {
          VLOG_WARN(kGovernanceLogTarget,
                    "[governance] proposal {} MANDATES TreasurySpend recipient={} amount={} memo={:?} (queued for "
                    "signed-tx enactment; not auto-debited)",
                    id, a.recipient, a.amount, a.memo);
          outcome.applied = false;
          outcome.detail = fmt::format("queued: {} -> {}", a.amount, a.recipient);
        } else if constexpr (std::is_same_v<A, SoftwareUpgrade>) {
          VLOG_WARN(kGovernanceLogTarget, "[governance] proposal {} signals SoftwareUpgrade version={} upgrade_slot={}",
                    id, a.version, a.upgrade_slot);
          outcome.detail = fmt::format("signal v{} @ slot {}", a.version, a.upgrade_slot);
        } else if constexpr (std::is_same_v<A, SlashValidator>) {
          VLOG_WARN(kGovernanceLogTarget,
                    "[governance] proposal {} MANDATES SlashValidator pubkey={} bps={} evidence={} (queued for "
                    "consensus-layer enactment)",
                    id, a.pubkey, a.bps, a.evidence);
          outcome.applied = false;
          outcome.detail = fmt::format("queued: slash {} @ {}bps", a.pubkey, a.bps);
        } else if constexpr (std::is_same_v<A, Emergency>) {
          VLOG_WARN(kGovernanceLogTarget, "[governance] proposal {} EMERGENCY passed: {}", id, a.text);
          outcome.detail = a.text;
        } else {
          VLOG_INFO(kGovernanceLogTarget, "[governance] proposal {} signaling passed: {}", id, a.text);
          outcome.detail = a.text;
        }
      },
      action);
  return outcome;
}

std::optional<GovernanceProposal> GovernanceEngine::proposal(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = proposals_.find(id);
  if (it == proposals_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> GovernanceEngine::parameter(const std::string& key) const {
  std::shared_lock lock(parameters_mutex_);
  auto it = parameters_.find(key);
  if (it == parameters_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> GovernanceEngine::feature_gate(const std::string& name) const {
  std::shared_lock lock(gates_mutex_);
  auto it = feature_gates_.find(name);
  if (it == feature_gates_.end()) return std::nullopt;
  return it->second;
}

void GovernanceEngine::insert_proposal_for_testing(GovernanceProposal proposal) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = proposal.id;
  proposals_.insert_or_assign(id, std::move(proposal));
}

void GovernanceEngine::add_vote_for_testing(std::uint64_t proposal_id, GovernanceVote vote) {
  std::lock_guard lock(mutex_);
  votes_[proposal_id].push_back(std::move(vote));
}

std::atomic<std::uint64_t>& next_proposal_id() {
  static std::atomic<std::uint64_t> counter{1};
  return counter;
}

void restore_next_proposal_id(const storage::Store* store, std::atomic<std::uint64_t>& counter) {
  if (store == nullptr) return;
  const storage::ColumnFamily cf = store->cf(kGovernanceFamily);
  if (cf == nullptr) return;
  auto value = store->get(cf, kNextProposalIdKey);
  if (!value) {
    VLOG_WARN(kGovernanceLogTarget, "[governance] failed to read next_proposal_id: {}", value.error());
    return;
  }
  if (!*value || (*value)->size() != 8) return;
  std::uint64_t restored = 0;
  for (std::size_t i = 0; i < 8; ++i) restored = (restored << 8) | (**value)[i];
  std::uint64_t current = counter.load();
  while (restored > current) {
    if (counter.compare_exchange_weak(current, restored)) {
      VLOG_INFO(kGovernanceLogTarget, "[governance] restored next_proposal_id={} from DB", restored);
      return;
    }
  }
}

GovernanceEngine& governance_engine() {
  static GovernanceEngine& engine = [] () -> GovernanceEngine& {
    static GovernanceEngine instance;
    auto db = storage::global_database();
    restore_next_proposal_id(db ? &db->db() : nullptr, next_proposal_id());
    return instance;
  }();
  return engine;
}

}  // namespace velta::governance
