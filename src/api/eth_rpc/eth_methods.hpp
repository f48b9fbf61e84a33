#pragma once
// The Ethereum methods: the dispatcher and the methods other parts of it hand work to (raw
// submission with its wrapping into a native transaction, the requeue of a pending one, the
// filters) and the simulated call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/eth_rpc/eth_context.hpp"
#include "api/jsonrpc/jsonrpc_envelope.hpp"
#include "evm/evm.hpp"

namespace velta::api::eth {

inline constexpr std::uint64_t kMaxEvmTxGas = 30'000'000;
inline constexpr std::uint64_t kStaleHeights = 12;
inline constexpr std::uint64_t kRequeueHeights = 3;

runtime::Task<JsonRpcResponse> dispatch_eth_method(std::string method, nlohmann::json params, nlohmann::json id,
                                                   std::shared_ptr<const EthContext> ctx);

runtime::Task<EthResult> eth_send_raw_transaction(std::shared_ptr<const EthContext> ctx, nlohmann::json params);
// Resubmits, re-anchors or drops a pending transaction whose wrapper is in no block once
// `height` is more than 3 past its submission.
runtime::Task<void> requeue_pending_evm_tx(std::shared_ptr<const EthContext> ctx, std::string hash, PendingEvmTx tx,
                                           std::uint64_t height);

// Filters; `height` is the current height.
EthResult eth_new_filter(const EthContext& ctx, EthFilter::Kind kind, nlohmann::json filter, std::uint64_t height);
runtime::Task<EthResult> eth_filter_changes(std::shared_ptr<const EthContext> ctx, std::string id,
                                            std::uint64_t height);
runtime::Task<EthResult> eth_filter_logs(std::shared_ptr<const EthContext> ctx, std::string id, std::uint64_t height);
bool eth_uninstall_filter(const EthContext& ctx, const std::string& id);

struct EvmCall {
  evm::Address from{};
  std::optional<evm::Address> to;
  Bytes input;
  u128 value = 0;
  std::uint64_t gas_limit = kEvmCallGasLimit;
};
struct EvmCallOutcome {
  Bytes output;
  bool success = false;
  std::uint64_t gas_used = 0;
};
// One transaction against `reader` without committing anything; "evm call error: {}" when
// the interpreter refuses it.
Result<EvmCallOutcome> run_evm_call(evm::StateReader& reader, const evm::BlockEnv& env, const EvmCall& call);

}  // namespace velta::api::eth
