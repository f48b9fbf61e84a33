#pragma once
// What the Ethereum methods read and call, each through a replaceable source so that a test
// can give its own, and the process-wide book they keep: the pending EVM transactions with
// their nonce slots, and the installed filters.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/canonical_anchor.hpp"
#include "api/eth_rpc/eth_forms.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "tx_fabric/submit_reply.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace velta::api::eth {

inline constexpr std::size_t kMaxPendingEvmTxs = 50'000;
inline constexpr std::size_t kMaxEthFilters = 10'000;
inline constexpr std::chrono::minutes kEthFilterIdleLimit{5};
inline constexpr std::chrono::seconds kForwardTimeout{12};

// Where a wrapper stands in the in-memory chain.
struct WrapperSpot {
  std::uint64_t block_index = 0;
  bool finalized = false;
};

// NUMBER and TIMESTAMP of a simulated call: the chain tip's slot and timestamp.
struct TipEnv {
  std::uint64_t slot = 0;
  std::uint64_t timestamp = 0;
};

struct EthFilter {
  enum class Kind { Log, Block, PendingTransaction };
  Kind kind = Kind::Log;
  std::uint64_t from_block = 0;
  std::uint64_t last_block = 0;
  nlohmann::json filter;
  std::set<std::string> initial_hashes;
  runtime::Clock::time_point last_used{};
};

// The book and the filter registry; the node keeps one for the process.
struct EthBook {
  util::ShardedMap<std::string, PendingEvmTx> pending;  // EVM hash -> record
  util::ShardedMap<std::string, std::string> nonce_slots;  // "{from}:{nonce}" -> EVM hash
  util::ShardedMap<std::string, EthFilter> filters;
  std::atomic<std::uint64_t> next_filter_id{1};
};

// A JSON-RPC error of a method: code and message.
struct EthError {
  EthError() = default;
  EthError(std::int64_t error_code, std::string error_message, std::optional<std::string> error_data = std::nullopt)
      : code(error_code), message(std::move(error_message)), data(std::move(error_data)) {}

  std::int64_t code = 0;
  std::string message;
  // The revert output of a failed call as "0x…", so that clients can decode its reason.
  std::optional<std::string> data;
};
using EthResult = Result<nlohmann::json, EthError>;

struct EthContext {
  // The chain height the Ethereum view reports as the latest block.
  std::function<runtime::Task<std::uint64_t>()> height;
  std::function<runtime::Task<TipEnv>()> tip;
  std::function<std::shared_ptr<storage::Database>()> database;
  // The slot of the status snapshot (0 without one) and the native balance at a slot.
  std::function<std::uint64_t()> snapshot_slot;
  std::function<runtime::Task<Result<u128>>(std::string address, std::uint64_t slot)> native_balance;
  std::function<runtime::Task<std::optional<CanonicalAnchor>>()> anchor;
  tx_fabric::SubmitTransactionHandler submit;
  std::function<runtime::Task<std::optional<WrapperSpot>>(std::string evm_hash, std::string native_hash)> find_wrapper;
  // Whether this node hands raw EVM transactions to validators instead of producing them.
  std::function<bool()> forwards_writes;
  std::function<std::vector<std::string>()> forward_targets;
  // Whether the ingress runs, and whether its fabric still holds a signature.
  std::function<bool()> ingress_ready;
  std::function<bool(const std::string& signature)> fabric_has;
  std::function<runtime::Clock::time_point()> now;
  std::function<std::uint64_t()> unix_seconds;
  runtime::Duration forward_timeout = kForwardTimeout;
  // Simulated calls run here: at most as many at once as the pool has threads.
  std::shared_ptr<runtime::BlockingPool> call_pool;
  std::shared_ptr<EthBook> book = std::make_shared<EthBook>();

  // The node's chain, database, ingress and the process-wide book.
  static EthContext process(tx_fabric::SubmitTransactionHandler submit);
};

// VELTA_EVM_TX_ENABLED is "1" or "true" in any case, read at each call.
bool evm_tx_enabled();
// The node does not produce blocks: consensus off, an observer role, or not a validator;
// without a loaded configuration, NODE_TYPE names an observer role.
bool forwards_evm_writes();

// The stored EVM nonce of an address (lower-cased before the read); none when absent.
std::optional<std::uint64_t> evm_account_nonce(const storage::Database* db, std::string_view address);
// The EVM balance in wei; none when the text is no address.
std::optional<evm::Word> evm_account_balance(const storage::Database* db, std::string_view address);
bool evm_account_has_code(const storage::Database* db, std::string_view address);

// The logs stored for a block, empty when absent or unreadable.
std::vector<blockchain::StoredEvmLog> evm_logs_for_block(const storage::Database* db, std::uint64_t block);
// A transaction's logs: its "t:" entry, else a scan of the blocks from hint - 32 to
// min(hint + 256, latest), sorted by block, transaction and log index.
std::vector<blockchain::StoredEvmLog> evm_logs_for_tx(const storage::Database* db, const std::string& hash,
                                                      std::uint64_t hint, std::uint64_t latest);
// The record rebuilt from a confirmed wrapper whose EVM hash is `hash` (lower case).
std::optional<PendingEvmTx> evm_transaction_by_hash(const storage::Database* db, const std::string& hash);

// The logs matching `filter` (addresses, topics, range); the range is capped at 50,000.
Result<std::vector<nlohmann::json>, EthError> eth_get_logs(const storage::Database* db, const nlohmann::json& filter,
                                                           std::uint64_t latest, std::uint64_t default_from,
                                                           std::uint64_t default_to,
                                                           std::optional<std::pair<std::uint64_t, std::uint64_t>> range);

bool is_wrapper_confirmed(const storage::Database* db, const std::string& hash, const std::string& cached_wrapper);
bool contract_tx_executed(const storage::Database* db, const std::string& hash, const PendingEvmTx& tx);
bool transfer_tx_executed(const storage::Database* db, const std::string& hash, const PendingEvmTx& tx);

// POSTs the request to each target's "/eth" in turn; the first usable answer wins.
runtime::Task<EthResult> forward_to_validators(const EthContext& ctx, std::string method, nlohmann::json params,
                                               bool need_result);

}  // namespace velta::api::eth
