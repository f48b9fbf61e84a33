#pragma once
// The exchange integration's service: the native asset's description, deposit addresses and
// withdrawal records (stored in `indexes` under "exch_addr:" + address and "exch_wd:" +
// withdrawal id, written through on each change and read back when the service is built) and
// webhook registrations. Maps sit behind short std::shared_mutex sections.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "codec/compact.hpp"
#include "defi/defi_protocol.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::defi {

inline constexpr std::string_view kExchangeLogTarget = "velta_blockchain::exchange";
inline constexpr std::string_view kDepositAddressPrefix = "exch_addr:";
inline constexpr std::string_view kExchangeWithdrawalPrefix = "exch_wd:";

struct ExchangeAsset {
  std::string symbol = "VELTA";
  std::string name = "VELTA Token";
  std::uint8_t decimals = 9;
  std::string chain = "velta-1";
  std::optional<std::string> contract_address;
  u128 min_deposit = 1'000'000'000;
  u128 min_withdrawal = 1'000'000'000;
  u128 withdrawal_fee = 5'000'000;
  std::uint32_t confirmations_required = 32;
  bool is_native = true;
  bool is_active = true;
};

struct ExchangeConfig {
  ExchangeAsset asset;
  std::string chain_id = "velta-1";
  std::string chain_name = "VELTA";
  bool enabled = true;
  std::uint64_t confirmations = 32;
  bool webhooks_enabled = true;
};

// Pending and Processing count as pending; Failed carries its reason.
enum class ExchangeWithdrawalStateKind : std::uint32_t { Pending, Processing, Completed, Failed, Cancelled };
constexpr std::uint32_t compact_variant_count(ExchangeWithdrawalStateKind) { return 5; }

struct ExchangeWithdrawal {
  std::string withdrawal_id;
  std::string asset;
  std::string to_address;
  u128 amount = 0;
  u128 fee = 0;
  std::optional<std::string> memo;
  ExchangeWithdrawalStateKind state = ExchangeWithdrawalStateKind::Pending;
  std::string failure_reason;
  std::optional<std::string> tx_hash;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> completed_at;
};
template <class V, codec::RecordOf<ExchangeWithdrawal> T>
void compact_fields(V& v, T& w) {
  v(w.withdrawal_id, w.asset, w.to_address, w.amount, w.fee, w.memo, w.state, w.failure_reason, w.tx_hash,
    w.created_at, w.completed_at);
}

struct DepositAddress {
  std::string address;
  std::optional<std::string> memo;
  std::string asset;
  std::string chain;
  std::uint64_t created_at = 0;
};
template <class V, codec::RecordOf<DepositAddress> T>
void compact_fields(V& v, T& d) {
  v(d.address, d.memo, d.asset, d.chain, d.created_at);
}

struct ExchangeWebhook {
  std::string url;
  bool active = true;
};

enum class ExchangeErrorKind : std::uint8_t {
  Disabled, InvalidAddress, AmountBelowMinimum, InsufficientBalance, WebhookFailed, ArithmeticOverflow
};
struct ExchangeError {
  ExchangeErrorKind kind = ExchangeErrorKind::Disabled;
  std::string message;
};
ExchangeError exchange_error(ExchangeErrorKind kind, std::string_view a = {}, std::string_view b = {});

// {"address", "memo", "asset", "chain", "created_at"} in this order.
std::string deposit_address_json(const DepositAddress& d);
// The asset's eleven members in the order of its record.
std::string exchange_asset_json(const ExchangeAsset& a);

class ExchangeService {
 public:
  // `store` (may be null) holds the records and is read at construction; `writer` writes each
  // changed record (empty: memory only).
  explicit ExchangeService(ExchangeConfig config = {}, std::shared_ptr<storage::Store> store = nullptr,
                           DefiBatchWriter writer = {});

  const ExchangeConfig& config() const { return config_; }
  runtime::Task<Result<DepositAddress, ExchangeError>> register_deposit_address(std::string address,
                                                                                std::string asset);
  runtime::Task<Result<ExchangeWithdrawal, ExchangeError>> exchange_withdraw(std::string asset, u128 amount,
                                                                             std::string to_address,
                                                                             std::optional<std::string> memo);
  std::optional<DepositAddress> deposit_address(const std::string& address) const;
  std::optional<ExchangeWithdrawal> withdrawal(const std::string& id) const;
  std::size_t deposit_address_count() const;
  std::size_t withdrawal_count() const;
  std::size_t pending_withdrawal_count() const;
  std::size_t active_webhook_count() const;

 private:
  runtime::Task<void> store_record(std::string key, Result<Bytes> value);

  ExchangeConfig config_;
  std::shared_ptr<storage::Store> store_;
  DefiBatchWriter writer_;
  mutable std::shared_mutex addresses_mutex_;
  std::map<std::string, DepositAddress> addresses_;
  mutable std::shared_mutex withdrawals_mutex_;
  std::map<std::string, ExchangeWithdrawal> withdrawals_;
  mutable std::shared_mutex webhooks_mutex_;
  std::vector<ExchangeWebhook> webhooks_;
};

void register_global_exchange(std::shared_ptr<ExchangeService> exchange);
std::shared_ptr<ExchangeService> global_exchange();

// Start-up: the default bridge and the default exchange service (its records read from
// `store`, may be null) registered process-wide; the first registration stays.
void init_bridge_and_exchange(std::shared_ptr<storage::Store> store, DefiBatchWriter writer);

}  // namespace velta::defi

VELTA_COMPACT_EXTERN(velta::defi::ExchangeWithdrawal)
VELTA_COMPACT_EXTERN(velta::defi::DepositAddress)
