#pragma once
// POST /rpc/simulateTransaction (balance check and, with a contract simulator, a contract
// run; nothing is submitted) and POST /rpc/getRecentPrioritizationFees (a fee per recent slot
// from the fabric's backlog). Both answer a JSON-RPC 2.0 envelope with `id` 1.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_snapshot.hpp"
#include "api/pipeline_routes.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::api {

// What a simulated contract deployment or call reports.
struct ContractSimulationRun {
  std::vector<std::string> logs;
  std::uint64_t units_consumed = 0;
};

// Runs a contract transaction for simulation only: it must run over a write-capturing overlay
// of the contract store and the account view and drop the overlay afterwards, so the live
// stores are never written. Errors are the run's failure text. Empty: no contract executor.
using ContractSimulator = std::function<runtime::Task<Result<ContractSimulationRun>>(transaction::Transaction tx,
                                                                                   std::uint64_t slot)>;

struct SimulationSources {
  // The status snapshot; nothing while it is unavailable (slot 0).
  std::function<std::optional<ApiSnapshot>()> snapshot;
  // The account store's balance at a slot, or its error text.
  std::function<runtime::Task<Result<u128>>(std::string address, std::uint64_t slot)> account_balance;
  FabricView fabric = FabricView::process();
  ContractSimulator contract;

  static SimulationSources process();
};

inline constexpr std::uint64_t kSimulationMinUnits = 5000;
inline constexpr std::uint64_t kPriorityFeeWindow = 150;
inline constexpr std::size_t kPriorityFeeEntries = 20;

// The longest encodedTransaction text read as base58: the base58 length of the largest
// transaction the node accepts. Longer texts go straight to base64.
std::size_t simulation_base58_max_text();

// base58 first, then padded base64; nothing when neither reads.
std::optional<Bytes> decode_encoded_transaction(std::string_view text);

runtime::Task<http::Response> handle_simulate_transaction(SimulationSources sources, std::string body);
http::Response prioritization_fees_reply(const SimulationSources& sources);

// The fee suggested for a backlog of `pending` transactions.
std::uint64_t backlog_priority_fee(std::size_t pending);

// Adds the two routes; keeps a handler already given.
void add_simulation_route_handlers(std::map<std::string, http::Handler>& handlers, const SimulationSources& sources);

}  // namespace velta::api
