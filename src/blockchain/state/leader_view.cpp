#include "blockchain/state/leader_view.hpp"

#include <mutex>

#include "util/base58.hpp"

namespace velta::blockchain {
namespace {

std::mutex& slot_leader_source_mutex() {
  static std::mutex m;
  return m;
}

SlotLeaderSource& slot_leader_source() {
  static SlotLeaderSource source;
  return source;
}

}  // namespace

std::optional<Ed25519PublicKey> select_slot_leader(std::uint64_t slot, const ValidatorList& validators) {
  SlotLeaderSource source;
  {
    std::lock_guard lock(slot_leader_source_mutex());
    source = slot_leader_source();
  }
  if (!source) return std::nullopt;
  return source(slot, validators);
}

void set_slot_leader_source(SlotLeaderSource source) {
  std::lock_guard lock(slot_leader_source_mutex());
  slot_leader_source() = std::move(source);
}

std::optional<std::string> slot_leader_text(std::uint64_t slot, const LeaderView& view) {
  const auto list = view.snapshot();
  auto leader = select_slot_leader(slot, *list);
  if (!leader) return std::nullopt;
  return util::base58_encode(*leader);
}

}  // namespace velta::blockchain
