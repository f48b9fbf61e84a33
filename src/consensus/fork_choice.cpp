#include "consensus/fork_choice.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::consensus {
namespace {

std::string_view fork_short(std::string_view hash) { return text_prefix(hash, 8); }

std::string fork_validator_label(const ValidatorId& id) {
  return util::hex_encode(ByteView(id.data(), 8));  // 16 hex characters
}

std::uint64_t fork_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void fork_warn_cycle(std::string_view walk, std::size_t steps) {
  VLOG_WARN(kLogTarget, "[FORK CHOICE] {} walk stopped after {} steps: parent links form a cycle", walk, steps);
}

}  // namespace

const std::string& zero_hash() {
  static const std::string kZero(64, '0');
  return kZero;
}

ForkChoice::ForkChoice(std::string genesis_hash) : genesis_hash_(std::move(genesis_hash)) {
  root_hash_ = genesis_hash_;
  head_hash_ = genesis_hash_;
  nodes_.emplace(genesis_hash_, ForkNode{genesis_hash_, zero_hash(), 0, 0, 0, kRootNodeStatus});
}

std::uint64_t ForkChoice::lockout(std::uint32_t confirmations, std::uint32_t exponent_cap) const {
  const std::uint32_t exponent = std::min(confirmations, exponent_cap);
  const std::uint64_t factor = exponent >= 64 ? 0 : std::uint64_t{1} << exponent;
  if (factor == 0 || base_lockout_slots_ > std::numeric_limits<std::uint64_t>::max() / factor) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return base_lockout_slots_ * factor;
}

bool ForkChoice::is_ancestor(const std::string& ancestor, const std::string& descendant) const {
  const std::string* current = &descendant;
  std::uint64_t steps = 0;
  while (true) {
    if (*current == zero_hash()) return false;
    if (*current == ancestor) return true;
    if (steps >= IS_ANCESTOR_MAX_STEPS) {
      VLOG_WARN(kLogTarget, "[FORK CHOICE] is_ancestor depth limit ({}) reached — assuming not ancestor",
                IS_ANCESTOR_MAX_STEPS);
      return false;
    }
    ++steps;
    auto it = parents_.find(*current);
    if (it == parents_.end()) return false;
    current = &it->second;
  }
}

Status ForkChoice::check_insert(const std::string& hash, const std::string& parent_hash, std::uint64_t slot) const {
  if (slot == 0 && hash != genesis_hash_) {
    return Err(fmt::format("Rejected foreign genesis block {} (our genesis: {})", fork_short(hash),
                           fork_short(genesis_hash_)));
  }
  if (parent_hash != zero_hash() && !nodes_.contains(parent_hash)) {
    return Err(fmt::format("Parent block {} not found", parent_hash));
  }
  return {};
}

void ForkChoice::insert_node(const std::string& hash, const std::string& parent_hash, std::uint64_t slot,
                             std::uint64_t updated_at) {
  parents_[hash] = parent_hash;
  children_[parent_hash].push_back(hash);
  nodes_[hash] = ForkNode{hash, parent_hash, slot, 0, updated_at, 0};
  VLOG_DEBUG(kLogTarget, "Added block to fork choice: {} (slot {}, parent {})", fork_short(hash), slot,
             fork_short(parent_hash));
}

Status ForkChoice::add_block(const std::string& hash, const std::string& parent_hash, std::uint64_t slot,
                             std::uint64_t updated_at) {
  if (slot != 0 && parent_hash != zero_hash() && !parents_.contains(hash)) parents_[hash] = parent_hash;
  if (auto st = check_insert(hash, parent_hash, slot); !st) return st;
  insert_node(hash, parent_hash, slot, updated_at);
  auto kids = children_.find(parent_hash);
  if (head_hash_ && *head_hash_ == parent_hash && kids != children_.end() && kids->second.size() == 1) {
    head_hash_ = hash;
  } else {
    update_head();
  }
  return {};
}

Status ForkChoice::attach_block(const std::string& hash, const std::string& parent_hash, std::uint64_t slot,
                                std::uint64_t updated_at) {
  if (auto st = check_insert(hash, parent_hash, slot); !st) return st;
  insert_node(hash, parent_hash, slot, updated_at);
  return {};
}

void ForkChoice::update_head() {
  std::string current = root_hash_;
  const std::size_t limit = walk_step_limit();
  for (std::size_t steps = 0;; ++steps) {
    if (steps >= limit) {
      fork_warn_cycle("update_head", steps);
      break;
    }
    auto kids = children_.find(current);
    if (kids == children_.end() || kids->second.empty()) break;
    const ForkNode* best = nullptr;
    for (const std::string& child : kids->second) {
      auto node = nodes_.find(child);
      if (node == nodes_.end()) continue;
      const ForkNode& c = node->second;
      if (best == nullptr || c.weight > best->weight || (c.weight == best->weight && c.slot > best->slot) ||
          (c.weight == best->weight && c.slot == best->slot && c.hash < best->hash)) {
        best = &c;
      }
    }
    if (best == nullptr) break;
    current = best->hash;
  }
  if (!head_hash_ || *head_hash_ != current) {
    auto node = nodes_.find(current);
    VLOG_INFO(kLogTarget, "New canonical head: {} (slot {})", fork_short(current),
              node == nodes_.end() ? 0 : node->second.slot);
    head_hash_ = std::move(current);
  }
}

Status ForkChoice::add_vote_weight(const std::string& hash, std::uint64_t stake,
                                   const std::optional<ValidatorId>& validator) {
  auto voted = nodes_.find(hash);
  if (voted == nodes_.end()) return Err(fmt::format("Block {} not found in fork choice", hash));
  const std::uint64_t voted_slot = voted->second.slot;

  std::optional<ValidatorVoteState> previous;
  if (validator) {
    if (auto it = vote_states_.find(*validator); it != vote_states_.end()) previous = it->second;
  }
  if (previous) {
    const std::uint64_t lock = lockout(previous->confirmation_count, kWeightLockoutExponentCap);
    const std::uint64_t since = voted_slot > previous->last_voted_slot ? voted_slot - previous->last_voted_slot : 0;
    const bool allowed = since >= lock || is_ancestor(previous->last_voted_hash, hash) ||
                         is_ancestor(hash, previous->last_voted_hash);
    if (!allowed) {
      VLOG_WARN(kLogTarget,
                "LOCKOUT VIOLATION: validator {} tried to switch forks within {} slot lockout ({} slots since last vote)",
                fork_validator_label(*validator), lock, since);
      return Err(fmt::format("Lockout violation: fork switch within {}-slot lockout ({} slots since last vote on {})",
                             lock, since, fork_short(previous->last_voted_hash)));
    }
  }
  if (validator) {
    std::uint32_t count = 0;
    if (previous && is_ancestor(previous->last_voted_hash, hash)) {
      count = std::min(previous->confirmation_count + 1, kMaxConfirmationCount);
    }
    vote_states_[*validator] = ValidatorVoteState{hash, voted_slot, stake, count};
  }

  const std::uint64_t now = util::unix_seconds();
  const std::size_t limit = walk_step_limit();
  std::string current = hash;
  for (std::size_t steps = 0; current != zero_hash(); ++steps) {
    if (steps >= limit) {
      fork_warn_cycle("add_vote_weight", steps);
      break;
    }
    if (auto node = nodes_.find(current); node != nodes_.end()) {
      node->second.weight = fork_saturating_add(node->second.weight, stake);
      node->second.updated_at = now;
    }
    auto link = parents_.find(current);
    if (link == parents_.end()) break;
    current = link->second;
  }
  VLOG_DEBUG(kLogTarget, "Added vote weight {} to block {} and ancestors", stake, fork_short(hash));

  if (!head_hash_ || !is_ancestor(hash, *head_hash_)) update_head();
  return {};
}

Status ForkChoice::check_vote_switch(const ValidatorId& validator, const std::string& candidate) const {
  auto node = nodes_.find(candidate);
  if (node == nodes_.end()) return Err(fmt::format("candidate block {} unknown to fork choice", fork_short(candidate)));
  auto state = vote_states_.find(validator);
  if (state == vote_states_.end()) return {};
  const std::uint64_t s = node->second.slot;
  const ValidatorVoteState& last = state->second;
  const std::uint64_t t = last.last_voted_slot;
  if (is_ancestor(last.last_voted_hash, candidate)) {
    if (t < s) return {};
    return Err(fmt::format("non-monotonic extension: slot {} <= last vote slot {}", s, t));
  }
  const std::uint64_t lock = lockout(last.confirmation_count, kSwitchLockoutExponentCap);
  const std::uint64_t since = s > t ? s - t : 0;
  if (since < lock) {
    return Err(fmt::format("lockout: fork switch within {}-slot lockout ({} slots since last vote at slot {})", lock,
                           since, t));
  }
  if (t < s) return {};
  return Err(fmt::format("anti-equivocation: fork switch must move to a strictly higher slot ({} <= {})", s, t));
}

std::vector<std::string> ForkChoice::canonical_chain() const {
  std::vector<std::string> chain;
  if (!head_hash_) return chain;
  const std::size_t limit = walk_step_limit();
  std::string current = *head_hash_;
  for (std::size_t steps = 0; current != zero_hash(); ++steps) {
    if (steps >= limit) {
      fork_warn_cycle("canonical_chain", steps);
      break;
    }
    chain.push_back(current);
    auto link = parents_.find(current);
    if (link == parents_.end()) break;
    current = link->second;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

void ForkChoice::prune_fork_tree(std::uint64_t slot) {
  const std::uint64_t horizon = slot >= FORK_TREE_PRUNE_DEPTH ? slot - FORK_TREE_PRUNE_DEPTH : 0;
  const std::vector<std::string> chain = canonical_chain();
  const std::unordered_set<std::string> keep(chain.begin(), chain.end());

  std::vector<std::string> removal;
  for (const auto& [hash, node] : nodes_) {
    if (node.slot < horizon && !keep.contains(hash)) removal.push_back(hash);
  }

  const std::size_t n = nodes_.size();
  if (n > FORK_TREE_HARD_CAP && removal.size() < n - FORK_TREE_HARD_CAP) {
    const std::size_t extra = n - FORK_TREE_HARD_CAP;
    const std::unordered_set<std::string> listed(removal.begin(), removal.end());
    std::vector<std::pair<std::uint64_t, const std::string*>> candidates;
    for (const auto& [hash, node] : nodes_) {
      if (!keep.contains(hash) && !listed.contains(hash)) candidates.emplace_back(node.slot, &hash);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t take = std::min(extra, candidates.size());
    for (std::size_t i = 0; i < take; ++i) removal.push_back(*candidates[i].second);
    VLOG_WARN(kLogTarget, "[FORK CHOICE] Hard cap: pruning {} extra forks (tree was {} entries)", extra, n);
  }

  for (const std::string& hash : removal) {
    nodes_.erase(hash);
    std::optional<std::string> parent;
    if (auto link = parents_.find(hash); link != parents_.end()) {
      parent = std::move(link->second);
      parents_.erase(link);
    }
    children_.erase(hash);
    if (parent) {
      if (auto kids = children_.find(*parent); kids != children_.end()) std::erase(kids->second, hash);
    }
  }

  if (parents_.size() > nodes_.size() + PARENT_LINK_SLACK) {
    std::erase_if(parents_, [this](const auto& entry) { return !nodes_.contains(entry.first); });
  }
}

std::pair<std::uint64_t, std::uint64_t> ForkChoice::rebuild_from_blocks(const std::vector<ChainLink>& blocks,
                                                                         std::uint64_t updated_at) {
  if (blocks.empty()) return {0, 0};
  std::size_t start = 0;
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (blocks[i].parent_hash != blocks[i - 1].hash) start = i;
  }
  std::unordered_set<std::string> segment;
  for (std::size_t i = start; i < blocks.size(); ++i) segment.insert(blocks[i].hash);
  std::erase_if(vote_states_, [&](const auto& entry) { return !segment.contains(entry.second.last_voted_hash); });

  nodes_.clear();
  parents_.clear();
  children_.clear();
  const ChainLink& root = blocks[start];
  nodes_[root.hash] = ForkNode{root.hash, zero_hash(), root.slot, 0, updated_at, kRootNodeStatus};
  parents_[root.hash] = zero_hash();
  root_hash_ = root.hash;
  head_hash_ = root.hash;

  std::uint64_t inserted = 1;
  for (std::size_t i = start + 1; i < blocks.size(); ++i) {
    if (attach_block(blocks[i].hash, blocks[i].parent_hash, blocks[i].slot, updated_at)) ++inserted;
  }
  update_head();
  return {inserted, start};
}

std::size_t ForkChoice::weighted_node_count() const {
  return static_cast<std::size_t>(
      std::count_if(nodes_.begin(), nodes_.end(), [](const auto& entry) { return entry.second.weight != 0; }));
}

}  // namespace velta::consensus
