#pragma once
// The pipeline's per-tick and per-slot records, shared by its step files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/store/block_store.hpp"
#include "storage/account_commit_gate.hpp"
#include "commit_pipeline/commit_pipeline.hpp"
#include "commit_pipeline/durable_batch.hpp"
#include "util/u128.hpp"

namespace velta::commit_pipeline {

struct CommitPipeline::TickState {
  std::uint64_t target = 0;    // the consensus manager's finalized slot, read once
  std::uint64_t cursor = 0;    // committed_slot, advanced slot by slot
  std::uint64_t advanced = 0;  // slots the cursor moved in this tick
};

// The account-commit gate's read permit and the block's in-flight claim: released when the
// slot's attempt ends, whichever way it ends.
struct CommitPipeline::Claim {
  std::optional<storage::AccountGatePermit> gate;
  std::optional<blockchain::InFlightEntry> in_flight;
};

// One finalized slot on its way to the chain.
struct CommitPipeline::SlotCommit {
  std::uint64_t slot = 0;
  blockchain::Block block;
  bool forced = false;    // apply_block failed and recovery mode forced the commit
  bool verified = false;  // local replay reproduced the declared state root
  WriteSet writes;
  u128 burned = 0;
};

namespace pipeline_detail {

inline std::string_view short_hash(std::string_view hash) { return hash.substr(0, 8); }
inline std::string_view prefix16(std::string_view text) { return text.substr(0, 16); }

// Slot arithmetic that stops at the largest u64.
inline std::uint64_t add_slots(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Counts the block's burned fees at most once; the hashes this pipeline counted are forgotten
// after kBurnCountedWindow later counts (a block on the chain is never pushed again).
bool count_burn_once(const std::string& block_hash);

}  // namespace pipeline_detail
}  // namespace velta::commit_pipeline
