#include "api/eth_rpc/eth_context.hpp"

#include <algorithm>
#include <thread>

#include "api/api_snapshot.hpp"
#include "api/chain_sources.hpp"
#include "api/query_sources.hpp"
#include "network/http_peer_urls.hpp"
#include "storage/records.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ruridazeze.hpp"

namespace velta::api::eth {
namespace {

constexpr auto kHeightLockTimeout = std::chrono::milliseconds(200);
constexpr auto kWrapperLockTimeout = std::chrono::milliseconds(500);

std::shared_ptr<EthBook> eth_process_book() {
  static const std::shared_ptr<EthBook> book = std::make_shared<EthBook>();
  return book;
}

std::uint64_t eth_stored_height() {
  const auto db = storage::global_database();
  if (!db) return 0;
  auto latest = storage::load_latest_block_index(*db);
  return latest ? *latest : 0;
}

runtime::Task<std::uint64_t> eth_current_chain_height() {
  const auto chain = ChainSources::process().chain();
  if (!chain) co_return eth_stored_height();
  auto locking = runtime::read_lock_with_timeout(*chain, kHeightLockTimeout);
  auto guard = co_await std::move(locking);
  if (!guard) co_return eth_stored_height();
  const blockchain::Blockchain& c = **guard;
  std::uint64_t height = c.largest_indexed();
  if (auto it = c.block_index_by_hash().find(c.latest_block_hash); it != c.block_index_by_hash().end()) {
    height = std::max(height, it->second);
  }
  for (const auto& block : c.chain) height = std::max(height, block.index);
  co_return height;
}

runtime::Task<TipEnv> eth_chain_tip() {
  TipEnv tip;
  const auto chain = ChainSources::process().chain();
  if (!chain) co_return tip;
  auto locking = runtime::read_lock_with_timeout(*chain, kHeightLockTimeout);
  auto guard = co_await std::move(locking);
  if (!guard || (*guard)->chain.empty()) co_return tip;
  const blockchain::Block& last = (*guard)->chain.back();
  co_return TipEnv{last.slot, last.timestamp};
}

bool eth_signature_matches(std::string_view signature, std::string_view evm_hash) {
  return signature.size() == evm_hash.size() &&
         std::equal(signature.begin(), signature.end(), evm_hash.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

runtime::Task<std::optional<WrapperSpot>> eth_find_wrapper(std::string evm_hash, std::string native_hash) {
  const auto chain = ChainSources::process().chain();
  if (!chain) co_return std::nullopt;
  auto locking = runtime::read_lock_with_timeout(*chain, kWrapperLockTimeout);
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::nullopt;
  const blockchain::Blockchain& c = **guard;
  for (const auto& block : c.chain) {
    for (const auto& tx : block.transactions) {
      const bool evm = tx.transaction_type == transaction::TransactionType::EvmTransfer ||
                       tx.transaction_type == transaction::TransactionType::EvmContract;
      // Only an EVM wrapper's hash can equal another wrapper's.
      if (eth_signature_matches(tx.signature, evm_hash) || (evm && transaction::canonical_tx_hash(tx) == native_hash)) {
        co_return WrapperSpot{block.index, c.finalized_slot >= block.slot};
      }
    }
  }
  co_return std::nullopt;
}

}  // namespace

EthContext EthContext::process(tx_fabric::SubmitTransactionHandler submit) {
  EthContext ctx;
  ctx.height = [] { return eth_current_chain_height(); };
  ctx.tip = [] { return eth_chain_tip(); };
  ctx.database = [] { return storage::global_database(); };
  ctx.snapshot_slot = []() -> std::uint64_t {
    const auto snapshot = read_api_snapshot();
    return snapshot ? snapshot->current_slot : 0;
  };
  ctx.native_balance = QuerySources::process().account_balance;
  ctx.anchor = []() -> runtime::Task<std::optional<CanonicalAnchor>> {
    auto finding = find_canonical_anchor();
    co_return co_await std::move(finding);
  };
  ctx.submit = std::move(submit);
  ctx.find_wrapper = [](std::string evm_hash, std::string native_hash) {
    return eth_find_wrapper(std::move(evm_hash), std::move(native_hash));
  };
  ctx.forwards_writes = [] { return forwards_evm_writes(); };
  ctx.forward_targets = [] { return network::http_peer_urls(); };
  ctx.ingress_ready = [] { return tx_fabric::ingress_handle() != nullptr; };
  ctx.fabric_has = [](const std::string& signature) {
    const auto fabric = tx_fabric::global_tx_fabric();
    return fabric && tx_fabric::fabric_has_signature(*fabric, signature);
  };
  ctx.now = [] { return runtime::Clock::now(); };
  ctx.unix_seconds = []() -> std::uint64_t {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  };
  ctx.call_pool = std::make_shared<runtime::BlockingPool>(std::max(1u, std::thread::hardware_concurrency()),
                                                          runtime::ThreadOptions{"velta-evm-call", 8u << 20});
  ctx.book = eth_process_book();
  return ctx;
}

}  // namespace velta::api::eth
