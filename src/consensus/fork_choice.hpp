#pragma once
// The fork-choice tree: every accepted block with its parent and slot, the stake of the votes
// counted for each block and its descendants, the canonical head reached from the root by
// always stepping to the heaviest child, and each validator's last fork-choice vote with the
// lockout rules built on it. No lock of its own: the consensus manager owns it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "consensus/keys.hpp"
#include "util/result.hpp"

namespace velta::consensus {

inline constexpr std::uint64_t IS_ANCESTOR_MAX_STEPS = 10000;
inline constexpr std::uint64_t FORK_TREE_PRUNE_DEPTH = 100;
inline constexpr std::size_t FORK_TREE_HARD_CAP = 16384;
inline constexpr std::size_t PARENT_LINK_SLACK = 32768;
inline constexpr std::uint32_t kSwitchLockoutExponentCap = 12;  // check_vote_switch
inline constexpr std::uint32_t kWeightLockoutExponentCap = 3;   // add_vote_weight
inline constexpr std::uint32_t kMaxConfirmationCount = 32;
inline constexpr std::uint64_t kBaseLockoutSlots = 2;
inline constexpr std::uint64_t kRootNodeStatus = 2;

// ZERO_HASH: 64 "0" characters; the parent of the genesis block and of a rebuilt root.
const std::string& zero_hash();

struct ForkNode {
  std::string hash;
  std::string parent_hash;
  std::uint64_t slot = 0;
  std::uint64_t weight = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t status = 0;
};

struct ValidatorVoteState {
  std::string last_voted_hash;
  std::uint64_t last_voted_slot = 0;
  std::uint64_t stake = 0;
  std::uint32_t confirmation_count = 0;
};

// One block of a materialized chain handed to rebuild_from_blocks.
struct ChainLink {
  std::string hash;
  std::string parent_hash;
  std::uint64_t slot = 0;
};

class ForkChoice {
 public:
  using NodeMap = std::unordered_map<std::string, ForkNode>;
  using LinkMap = std::unordered_map<std::string, std::string>;
  using ChildMap = std::unordered_map<std::string, std::vector<std::string>>;
  using VoteStateMap = std::unordered_map<ValidatorId, ValidatorVoteState, Hash32Hasher>;

  // fork_choice_new: a tree holding the genesis block alone, as root and head.
  explicit ForkChoice(std::string genesis_hash);

  // The manager's path for every accepted block. A block at slot 0 must be the genesis; the
  // parent must be in the tree or ZERO_HASH. The parent link is recorded before the parent
  // test and stays when the block is refused.
  Status add_block(const std::string& hash, const std::string& parent_hash, std::uint64_t slot,
                   std::uint64_t updated_at);
  // add_block's checks and insert, without the early link and without moving the head.
  Status attach_block(const std::string& hash, const std::string& parent_hash, std::uint64_t slot,
                      std::uint64_t updated_at);
  // Adds `stake` to the block and its ancestors. With a validator, its lockout is checked
  // first and its vote state updated.
  Status add_vote_weight(const std::string& hash, std::uint64_t stake, const std::optional<ValidatorId>& validator);
  // Read-only: may the validator's next vote go to `candidate`?
  Status check_vote_switch(const ValidatorId& validator, const std::string& candidate) const;
  // Walks parent links up from `descendant` (at most IS_ANCESTOR_MAX_STEPS links). A block is
  // its own ancestor; ZERO_HASH is nobody's.
  bool is_ancestor(const std::string& ancestor, const std::string& descendant) const;
  // Root side first, head last; empty without a head.
  std::vector<std::string> canonical_chain() const;
  void update_head();
  // Drops side-fork nodes more than FORK_TREE_PRUNE_DEPTH slots below `slot`, then the oldest
  // side-fork nodes beyond FORK_TREE_HARD_CAP, then orphan parent links in bulk.
  void prune_fork_tree(std::uint64_t slot);
  // Replaces the tree with the last parent-linked segment of `blocks` (oldest first). Returns
  // (blocks inserted, leading blocks dropped).
  std::pair<std::uint64_t, std::uint64_t> rebuild_from_blocks(const std::vector<ChainLink>& blocks,
                                                               std::uint64_t updated_at);

  // Lockout in slots after `confirmations` consecutive votes, with the exponent capped.
  std::uint64_t lockout(std::uint32_t confirmations, std::uint32_t exponent_cap) const;

  const std::string& genesis_hash() const { return genesis_hash_; }
  const std::string& root_hash() const { return root_hash_; }
  const std::optional<std::string>& head_hash() const { return head_hash_; }
  const NodeMap& nodes() const { return nodes_; }
  const LinkMap& parents() const { return parents_; }
  const ChildMap& children() const { return children_; }
  const VoteStateMap& vote_states() const { return vote_states_; }
  std::uint64_t base_lockout_slots() const { return base_lockout_slots_; }
  // Nodes whose weight is not 0.
  std::size_t weighted_node_count() const;

 private:
  Status check_insert(const std::string& hash, const std::string& parent_hash, std::uint64_t slot) const;
  void insert_node(const std::string& hash, const std::string& parent_hash, std::uint64_t slot,
                   std::uint64_t updated_at);
  // Walks of unbounded length stop after this many steps: more than a tree without a cycle
  // can need.
  std::size_t walk_step_limit() const { return nodes_.size() + parents_.size() + 1; }

  std::string genesis_hash_;
  std::string root_hash_;
  std::optional<std::string> head_hash_;
  NodeMap nodes_;
  LinkMap parents_;
  ChildMap children_;
  VoteStateMap vote_states_;
  std::uint64_t base_lockout_slots_ = kBaseLockoutSlots;
};

}  // namespace velta::consensus
