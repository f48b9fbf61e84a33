#pragma once
// The fixed texts and numbers of the native read methods' replies, in one place.
#include <cstdint>
#include <string_view>

namespace velta::api::rpc_text {

// getVersion.
inline constexpr std::int64_t kFeatureSet = 0;
inline constexpr std::string_view kVeltaVersion = "0.1.0";
inline constexpr std::string_view kVeltaCore = "1.0.0";

// getClusterNodes: the version of this node's own entry.
inline constexpr std::string_view kClusterNodeVersion = "0.1.0";

// getTokenAccountsByOwner entries.
inline constexpr std::string_view kTokenAccountOwner = "EzAQywMWAJPXzDc6oSu3CzW5YcCuTJS9iHG3t1fkx6ms";
inline constexpr std::string_view kTokenProgramName = "qmx-token";
inline constexpr std::string_view kTokenAccountType = "account";
inline constexpr std::uint64_t kTokenAccountSpace = 165;
inline constexpr int kTokenAccountDecimals = 6;

// getMultipleAccounts entries.
inline constexpr std::string_view kSystemOwner = "11111111111111111111111111111111";
inline constexpr std::string_view kAccountDataEncoding = "base64";

// getMinimumValidatorStake.
inline constexpr std::string_view kMinStakeDescription = "Minimum deposit required to register as a validator";

// getVoteAccounts.
inline constexpr std::uint64_t kVoteCommission = 10;

// simulateTransaction.
inline constexpr std::string_view kSimulationSucceeded = "Transaction simulation succeeded";
inline constexpr std::string_view kSimulationInsufficientFunds = "Transaction simulation failed: insufficient funds";
inline constexpr std::uint64_t kSimulationMinUnits = 5000;

// getTransactionLogs.
inline constexpr std::string_view kLogsNote = "Transaction found but no logs were emitted";

// getHealth.
inline constexpr std::string_view kHealthOk = "ok";
inline constexpr std::string_view kHealthInitializing = "Node is initializing \u2014 chain has no blocks beyond genesis";

}  // namespace velta::api::rpc_text
