#include "defi/exchange.hpp"

#include <mutex>

#include "crypto/blake3.hpp"
#include "defi/bridge.hpp"
#include "json/writer.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "util/set_once.hpp"

VELTA_COMPACT_INSTANTIATE(velta::defi::ExchangeWithdrawal)
VELTA_COMPACT_INSTANTIATE(velta::defi::DepositAddress)

namespace velta::defi {
namespace exchange_detail {

util::SetOnce<std::shared_ptr<ExchangeService>>& exchange_slot() {
  static util::SetOnce<std::shared_ptr<ExchangeService>> slot{"GLOBAL_EXCHANGE"};
  return slot;
}

template <class Rec, class Map>
void load_records(Map& map, const storage::Store& store, std::string_view prefix) {
  const storage::ColumnFamily cf = store.cf("indexes");
  if (cf == nullptr) return;
  auto cursor = store.cursor(cf);
  for (cursor.seek(prefix); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (!key.starts_with(prefix)) break;
    auto rec = codec::compact_decode_strict<Rec>(cursor.value());
    if (!rec) {
      VLOG_WARN(kExchangeLogTarget, "Skipping undecodable exchange record {}: {}", key, rec.error().message);
      continue;
    }
    map.insert_or_assign(std::string(key.substr(prefix.size())), std::move(*rec));
  }
}

template <class Rec>
Result<Bytes> encode(const Rec& rec) {
  auto bytes = codec::compact_encode(rec);
  if (!bytes) return Err(bytes.error().message);
  return std::move(*bytes);
}

}  // namespace exchange_detail

ExchangeError exchange_error(ExchangeErrorKind kind, std::string_view a, std::string_view b) {
  const std::string x(a), y(b);
  switch (kind) {
    case ExchangeErrorKind::Disabled: return {kind, "Exchange integration is disabled"};
    case ExchangeErrorKind::InvalidAddress: return {kind, "Invalid address: " + x};
    case ExchangeErrorKind::AmountBelowMinimum: return {kind, "Amount " + x + " below minimum withdrawal " + y};
    case ExchangeErrorKind::InsufficientBalance: return {kind, "Insufficient balance"};
    case ExchangeErrorKind::WebhookFailed: return {kind, "Webhook failed: " + x};
    case ExchangeErrorKind::ArithmeticOverflow: return {kind, "Arithmetic overflow in exchange " + x};
  }
  return {kind, {}};
}

std::string deposit_address_json(const DepositAddress& d) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("address"); w.string(d.address);
  w.key("memo");
  if (d.memo) { w.string(*d.memo); } else { w.null(); }
  w.key("asset"); w.string(d.asset);
  w.key("chain"); w.string(d.chain);
  w.key("created_at"); w.u64(d.created_at);
  w.end_object();
  return out;
}

std::string exchange_asset_json(const ExchangeAsset& a) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("symbol"); w.string(a.symbol);
  w.key("name"); w.string(a.name);
  w.key("decimals"); w.u64(a.decimals);
  w.key("chain"); w.string(a.chain);
  w.key("contract_address");
  if (a.contract_address) { w.string(*a.contract_address); } else { w.null(); }
  w.key("min_deposit"); w.u128(a.min_deposit);
  w.key("min_withdrawal"); w.u128(a.min_withdrawal);
  w.key("withdrawal_fee"); w.u128(a.withdrawal_fee);
  w.key("confirmations_required"); w.u64(a.confirmations_required);
  w.key("is_native"); w.boolean(a.is_native);
  w.key("is_active"); w.boolean(a.is_active);
  w.end_object();
  return out;
}

ExchangeService::ExchangeService(ExchangeConfig config, std::shared_ptr<storage::Store> store, DefiBatchWriter writer)
    : config_(std::move(config)), store_(std::move(store)), writer_(std::move(writer)) {
  if (store_) {
    exchange_detail::load_records<DepositAddress>(addresses_, *store_, kDepositAddressPrefix);
    exchange_detail::load_records<ExchangeWithdrawal>(withdrawals_, *store_, kExchangeWithdrawalPrefix);
  }
}

runtime::Task<void> ExchangeService::store_record(std::string key, Result<Bytes> value) {
  if (!store_ || !writer_) co_return;
  const storage::ColumnFamily cf = store_->cf("indexes");
  if (cf == nullptr) co_return;
  if (!value) {
    VLOG_WARN(kExchangeLogTarget, "Exchange record {} not stored: {}", key, value.error());
    co_return;
  }
  storage::WriteBatch batch;
  batch.put(cf, key, *value);
  auto writing = writer_(std::move(batch));
  const Status written = co_await std::move(writing);
  if (!written) VLOG_WARN(kExchangeLogTarget, "Exchange record {} not stored: {}", key, written.error());
}

runtime::Task<Result<DepositAddress, ExchangeError>> ExchangeService::register_deposit_address(std::string address,
                                                                                               std::string asset) {
  if (!config_.enabled) co_return Err(exchange_error(ExchangeErrorKind::Disabled));
  DepositAddress d{std::move(address), std::nullopt, std::move(asset), config_.chain_id, defi_now()};
  {
    std::unique_lock lock(addresses_mutex_);
    addresses_[d.address] = d;
  }
  auto storing = store_record(std::string(kDepositAddressPrefix) + d.address, exchange_detail::encode(d));
  co_await std::move(storing);
  co_return d;
}

runtime::Task<Result<ExchangeWithdrawal, ExchangeError>> ExchangeService::exchange_withdraw(
    std::string asset, u128 amount, std::string to_address, std::optional<std::string> memo) {
  if (!config_.enabled) co_return Err(exchange_error(ExchangeErrorKind::Disabled));
  if (amount < config_.asset.min_withdrawal) {
    co_return Err(exchange_error(ExchangeErrorKind::AmountBelowMinimum, u128_to_string(amount),
                                 u128_to_string(config_.asset.min_withdrawal)));
  }
  ExchangeWithdrawal w;
  w.created_at = defi_now();
  const std::string key = "withdrawal:" + to_address + ":" + u128_to_string(amount) + ":" + std::to_string(w.created_at);
  const Hash32 digest = crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  w.withdrawal_id = util::base58_encode(digest);
  w.asset = std::move(asset);
  w.to_address = std::move(to_address);
  w.amount = amount;
  w.fee = config_.asset.withdrawal_fee;
  w.memo = std::move(memo);
  {
    std::unique_lock lock(withdrawals_mutex_);
    withdrawals_[w.withdrawal_id] = w;
  }
  VLOG_INFO(kExchangeLogTarget, "💱 Exchange withdrawal created: {} ({} to {})", w.withdrawal_id.substr(0, 12),
            u128_to_string(amount), w.to_address.substr(0, 12));
  auto storing = store_record(std::string(kExchangeWithdrawalPrefix) + w.withdrawal_id, exchange_detail::encode(w));
  co_await std::move(storing);
  co_return w;
}

std::optional<DepositAddress> ExchangeService::deposit_address(const std::string& address) const {
  std::shared_lock lock(addresses_mutex_);
  const auto it = addresses_.find(address);
  if (it == addresses_.end()) return std::nullopt;
  return it->second;
}

std::optional<ExchangeWithdrawal> ExchangeService::withdrawal(const std::string& id) const {
  std::shared_lock lock(withdrawals_mutex_);
  const auto it = withdrawals_.find(id);
  if (it == withdrawals_.end()) return std::nullopt;
  return it->second;
}

std::size_t ExchangeService::deposit_address_count() const {
  std::shared_lock lock(addresses_mutex_);
  return addresses_.size();
}
std::size_t ExchangeService::withdrawal_count() const {
  std::shared_lock lock(withdrawals_mutex_);
  return withdrawals_.size();
}
std::size_t ExchangeService::pending_withdrawal_count() const {
  std::shared_lock lock(withdrawals_mutex_);
  std::size_t n = 0;
  for (const auto& [id, w] : withdrawals_) {
    if (w.state == ExchangeWithdrawalStateKind::Pending || w.state == ExchangeWithdrawalStateKind::Processing) ++n;
  }
  return n;
}
std::size_t ExchangeService::active_webhook_count() const {
  std::shared_lock lock(webhooks_mutex_);
  std::size_t n = 0;
  for (const auto& h : webhooks_) n += h.active ? 1 : 0;
  return n;
}

void register_global_exchange(std::shared_ptr<ExchangeService> exchange) {
  exchange_detail::exchange_slot().set(std::move(exchange));
}
std::shared_ptr<ExchangeService> global_exchange() {
  const auto* slot = exchange_detail::exchange_slot().get();
  return slot ? *slot : nullptr;
}

void init_bridge_and_exchange(std::shared_ptr<storage::Store> store, DefiBatchWriter writer) {
  register_global_bridge(std::make_shared<BridgeService>(BridgeConfig::default_config()));
  register_global_exchange(std::make_shared<ExchangeService>(ExchangeConfig{}, std::move(store), std::move(writer)));
}

}  // namespace velta::defi
