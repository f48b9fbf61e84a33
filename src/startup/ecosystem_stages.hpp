#pragma once
// Start-up stages around the ecosystem services: the production and security hardening of
// stage 6, the innovation suite of stage 29 and the faucet with its treasury of stage 30.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "crypto/keypair_file.hpp"
#include "runtime/task.hpp"
#include "security/production_hardening.hpp"

namespace velta::runtime {
class TaskGroup;
}
namespace velta::storage {
class Database;
}
namespace velta::node {
struct InnovationCells;
}

namespace velta::startup {

// The treasury key file, in the workspace root.
inline constexpr const char* kGenesisKeypairFile = "genesis_keypair.json";

// Stage 6: the hardening record over `data_dir`, the preflight report (on the blocking pool),
// the monitor and the signal task in `services`, then security hardening.
runtime::Task<void> start_production_hardening(std::string data_dir, const security::PreflightProbes& probes,
                                               runtime::TaskGroup& services);

// Stage 29: the innovation makers in order, each failure only warned.
void start_innovation_suite_stage(node::InnovationCells& cells, std::size_t cpus, const std::string& node_id,
                                  const std::string& node_pubkey_b58);

// Stage 30, faucet half: creates the faucet, reads the treasury key file through the node's
// key-file loader, registers the key pair and reports the treasury's balance. Never writes.
// Blocking (the key file, the database read).
void start_faucet_with_treasury(const std::string& key_file, const storage::Database* database);

// Its steps: the key file through the loader (a missing file logs at info, a refused one
// warns with the loader's text), and the treasury's balance in the accounts family.
std::optional<crypto::KeyPair> read_treasury_keypair(const std::string& key_file);
void report_treasury_balance(const std::string& treasury, const storage::Database* database);

}  // namespace velta::startup
