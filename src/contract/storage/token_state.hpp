#pragma once
// The process-wide QMX token state: a cache of the "qmx_mint:" / "qmx_acct:" records of
// `contract_kv` behind an asynchronous read/write lock, registered once in QMX_PROGRAM.
// Block execution copies it under the read lock; loaders hold the write lock.
#include <memory>

#include "contract/token_records.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::storage {
class Store;
}

namespace velta::contract {

using QmxProgram = runtime::RwLock<TokenProgramState>;

inline util::SetOnce<std::shared_ptr<QmxProgram>> QMX_PROGRAM{"QMX_PROGRAM"};

// Registers the process-wide state; a later call keeps the first one. True when registered.
bool set_qmx_program(std::shared_ptr<QmxProgram> program);
// The registered state, or nullptr before registration.
std::shared_ptr<QmxProgram> qmx_program_state();
// The registered state, creating and registering an empty one first when there is none
// ("QMX (VELTA Token Standard) program initialized").
std::shared_ptr<QmxProgram> init_token_program();

// Replaces `state` with the token records of `contract_kv` (a full scan; nothing when the
// family is missing; undecodable records and iterator errors are skipped). The caller holds
// the write lock.
void load_token_state(TokenProgramState& state, const storage::Store& db);
// Puts every record of `state` in one batch. Errors: "CONTRACT_KV_CF not found", the
// encoder's text, "DB write error: {}". Never deletes keys.
Status save_token_state(const TokenProgramState& state, storage::Store& db);

// load_token_state under the program's write lock, the scan on the blocking pool.
runtime::Task<void> reload_token_program(QmxProgram& program, std::shared_ptr<storage::Store> db);

// A copy of the state taken under its read lock, from a thread outside the runtime's
// workers (block execution runs on the blocking pool).
TokenProgramState copy_token_state_blocking(QmxProgram& program);

}  // namespace velta::contract
