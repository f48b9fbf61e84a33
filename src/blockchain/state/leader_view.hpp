#pragma once
// The validator list that leader selection reads when two blocks claim one slot, published as
// an immutable snapshot: readers take the current list without waiting on anything, writers
// replace it whole.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "genesis/genesis_records.hpp"

namespace velta::blockchain {

struct ValidatorList {
  std::vector<genesis::ValidatorInfo> validators;  // key order of validators_cf
  std::uint64_t total_stake = 0;
};

class LeaderView {
 public:
  LeaderView() : list_(std::make_shared<const ValidatorList>()) {}
  explicit LeaderView(ValidatorList list) : list_(std::make_shared<const ValidatorList>(std::move(list))) {}

  std::shared_ptr<const ValidatorList> snapshot() const { return list_.load(); }
  void replace(ValidatorList list) { list_.store(std::make_shared<const ValidatorList>(std::move(list))); }

 private:
  std::atomic<std::shared_ptr<const ValidatorList>> list_;
};

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The scheduled leader of `slot` among `validators`: the leader schedule start-up installs
// with set_slot_leader_source; no leader while none is installed.
using SlotLeaderSource = std::function<std::optional<Ed25519PublicKey>(std::uint64_t, const ValidatorList&)>;
std::optional<Ed25519PublicKey> select_slot_leader(std::uint64_t slot, const ValidatorList& validators);
// Installs the schedule (an empty function restores "no leader"); not while inserts run.
void set_slot_leader_source(SlotLeaderSource source);

// The leader of `slot` as the text form blocks carry in `validator` and `leader_pubkey`
// (base58), or nothing.
std::optional<std::string> slot_leader_text(std::uint64_t slot, const LeaderView& view);

}  // namespace velta::blockchain
