#pragma once
// The cross-chain bridge's book: deposit and withdrawal records kept in memory under short
// std::shared_mutex sections (configuration first, then one record map). The node creates it
// with the default configuration, which is disabled and lists no token.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::defi {

inline constexpr std::string_view kBridgeLogTarget = "velta_blockchain::bridge";

struct BridgeChain {
  enum class Kind : std::uint8_t { Ethereum, Avalanche, BSC, Polygon, Arbitrum, Custom };
  Kind kind = Kind::Ethereum;
  std::string name;  // Custom only

  static BridgeChain custom(std::string n) { return {Kind::Custom, std::move(n)}; }
  std::string display() const;
  bool operator==(const BridgeChain& o) const { return kind == o.kind && (kind != Kind::Custom || name == o.name); }
  bool operator<(const BridgeChain& o) const { return kind != o.kind ? kind < o.kind : name < o.name; }
};

struct BridgeTokenConfig {
  std::string symbol;
  u128 min_amount = 0;
  u128 max_amount = 0;
  std::uint16_t withdrawal_fee_bps = 0;
  bool enabled = true;  // deposits open
};

struct BridgeConfig {
  bool enabled = false;
  std::vector<BridgeTokenConfig> tokens;
  std::map<BridgeChain, std::uint32_t> required_confirmations;
  std::vector<std::string> relayers;
  std::uint32_t relayer_threshold = 2;

  static BridgeConfig default_config();
};

struct BridgeStatus {
  enum class Kind : std::uint8_t { Pending, Confirming, Approved, Completed, Failed, Refunded };
  Kind kind = Kind::Pending;
  std::string reason;  // Failed only
};

struct BridgeDeposit {
  std::string deposit_id;
  BridgeChain source_chain;
  std::string source_tx_hash;
  std::string source_address;
  std::string velta_recipient;
  std::string token;
  u128 amount = 0;
  BridgeStatus status;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> confirmed_at;
  std::uint32_t confirmations = 0;
  std::uint32_t required_confirmations = 0;
};

struct BridgeWithdrawal {
  std::string withdrawal_id;
  BridgeChain dest_chain;
  std::string dest_address;
  std::string velta_sender;
  std::string token;
  u128 amount = 0;
  std::string velta_tx_hash;
  std::optional<std::string> dest_tx_hash;
  BridgeStatus status;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
  u128 fee = 0;
};

enum class BridgeErrorKind : std::uint8_t {
  Disabled, UnsupportedToken, UnsupportedChain, DepositNotFound, WithdrawalNotFound, UnauthorizedRelayer,
  DuplicateAttestation, DuplicateSourceTransaction, InvalidRelaySignature, PersistenceFailed, AmountBelowMinimum,
  AmountAboveMaximum, InsufficientBalance, ArithmeticOverflow
};
struct BridgeError {
  BridgeErrorKind kind = BridgeErrorKind::Disabled;
  std::string message;
};

// "Bridge is disabled", "Unsupported token: {}", ... with the carried values filled in.
BridgeError bridge_error(BridgeErrorKind kind, std::string_view a = {}, std::string_view b = {});

// Records as JSON in declaration order; amounts with all digits, absent values null.
std::string bridge_deposit_json(const BridgeDeposit& d);
std::string bridge_withdrawal_json(const BridgeWithdrawal& w);

class BridgeService {
 public:
  explicit BridgeService(BridgeConfig config = BridgeConfig::default_config());

  Result<BridgeDeposit, BridgeError> bridge_deposit(const BridgeChain& source_chain, std::string source_tx_hash,
                                                    std::string source_address, std::string velta_recipient,
                                                    std::string token, u128 amount);
  Result<BridgeWithdrawal, BridgeError> bridge_withdraw(const BridgeChain& dest_chain, std::string dest_address,
                                                        std::string velta_sender, std::string token, u128 amount,
                                                        std::string velta_tx_hash);
  std::optional<BridgeDeposit> get_deposit(const std::string& id) const;
  std::optional<BridgeWithdrawal> get_withdrawal(const std::string& id) const;
  bool enabled() const;
  std::size_t deposit_count() const;
  std::size_t withdrawal_count() const;
  std::map<std::string, u128> locked_balances() const;

 private:
  mutable std::shared_mutex config_mutex_;
  BridgeConfig config_;
  mutable std::shared_mutex deposits_mutex_;
  std::map<std::string, BridgeDeposit> deposits_;
  mutable std::shared_mutex withdrawals_mutex_;
  std::map<std::string, BridgeWithdrawal> withdrawals_;
  mutable std::shared_mutex attestations_mutex_;
  std::map<std::string, std::vector<std::string>> attestations_;
  mutable std::shared_mutex balances_mutex_;
  std::map<std::string, u128> balances_;
};

// The process-wide bridge (first registration kept), or null.
void register_global_bridge(std::shared_ptr<BridgeService> bridge);
std::shared_ptr<BridgeService> global_bridge();

}  // namespace velta::defi
