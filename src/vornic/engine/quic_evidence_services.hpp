#pragma once
// The node's services behind the slashing-evidence handlers of the peer streams: the
// process-wide evidence sets, the vote-pair check and the slash, started in a bounded group.
#include "network/quic_message_kinds_evidence.hpp"
#include "runtime/task_group.hpp"

namespace velta::vornic {

// Key of ALREADY_SLASHED_AT_SLOT for a validator at a block index: "{validator}|{index}".
std::string slashed_at_key(const std::string& validator_id, std::uint64_t block_index);

// PROCESSED_SLASHING_EVIDENCE, ALREADY_SLASHED_AT_SLOT, verify_vote_pair and slash_validator
// in a task of `slashes` (a full group skips the slash with a trace line). `slashes` must
// outlive the services.
network::EvidenceServices process_evidence_services(runtime::TaskGroup& slashes);

}  // namespace velta::vornic
