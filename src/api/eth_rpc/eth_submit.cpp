#include <algorithm>
#include <cctype>

#include <fmt/core.h>

#include "api/eth_rpc/eth_methods.hpp"
#include "evm/raw_tx.hpp"
#include "netparams/network.hpp"
#include "transaction/canonical.hpp"
#include "transaction/signature.hpp"
#include "tx_fabric/evm_wrapper.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::api::eth {
namespace {

using nlohmann::json;
using transaction::TransactionType;

constexpr const char* kEthSubmitTarget = "velta_api::eth_rpc";

std::string eth_slot_key(const std::string& from, std::uint64_t nonce) { return fmt::format("{}:{}", from, nonce); }

evm::Word eth_word(u128 v) {
  return evm::Word(static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64), 0, 0);
}

// Executed, or its effects already visible: logs, created code, or the sender's nonce past it.
bool eth_pending_done(const storage::Database* db, const std::string& hash, const PendingEvmTx& entry,
                      std::uint64_t height) {
  if (!evm_logs_for_tx(db, hash, entry.submit_height, height).empty()) return true;
  if (entry.to.empty() && entry.contract_address && evm_account_has_code(db, *entry.contract_address)) return true;
  const auto nonce = evm_account_nonce(db, entry.from);
  return nonce && *nonce > entry.nonce;
}

runtime::Task<tx_fabric::SubmitReply> eth_submit(std::shared_ptr<const EthContext> ctx, transaction::Transaction tx) {
  if (!ctx->submit) co_return tx_fabric::submission_unavailable_reply();
  auto submitting = ctx->submit(std::move(tx));
  co_return co_await std::move(submitting);
}

std::uint64_t eth_unix_seconds(const EthContext& ctx) { return ctx.unix_seconds ? ctx.unix_seconds() : 0; }

void eth_drop_pending(const EthContext& ctx, const std::string& hash, const PendingEvmTx& tx) {
  ctx.book->pending.erase(hash);
  ctx.book->nonce_slots.erase(eth_slot_key(tx.from, tx.nonce));
}

}  // namespace

runtime::Task<EthResult> eth_send_raw_transaction(std::shared_ptr<const EthContext> ctx, json params) {
  if (!evm_tx_enabled()) co_return Err(EthError{-32004, "EVM transactions are not enabled on this node yet"});
  const std::string raw_text =
      params.is_array() && !params.empty() && params[0].is_string() ? params[0].get<std::string>() : std::string();
  const std::string_view digits = strip_0x(raw_text);
  if (digits.size() % 2 != 0) co_return Err(EthError{-32602, "bad raw tx hex: Odd number of digits"});
  auto raw = util::hex_decode(digits);
  if (!raw) {
    const auto bad = std::find_if(digits.begin(), digits.end(), [](char c) { return !std::isxdigit(static_cast<unsigned char>(c)); });
    co_return Err(EthError{-32602, fmt::format("bad raw tx hex: Invalid character {:?} at position {}", *bad,
                                               static_cast<std::size_t>(bad - digits.begin()))});
  }
  if (raw->empty()) co_return Err(EthError{-32602, "decode: empty tx"});
  auto decoded = evm::decode_raw_evm_transaction(*raw);
  if (!decoded) co_return Err(EthError{-32602, fmt::format("decode: {}", decoded.error())});
  const evm::DecodedEvmTransaction& d = *decoded;
  const std::shared_ptr<storage::Database> db = ctx->database ? ctx->database() : nullptr;
  EthBook& book = *ctx->book;

  // A transaction accepted here before: answered again unless it went stale.
  if (auto known = book.pending.get(d.hash)) {
    auto reading = ctx->height();
    const std::uint64_t h = co_await std::move(reading);
    if (eth_pending_done(db.get(), d.hash, *known, h) || h <= saturating_add(known->submit_height, kStaleHeights)) {
      co_return json(d.hash);
    }
    VLOG_WARN(kEthSubmitTarget,
              "[EVM] Resubmitting stale unconfirmed tx {} (nonce={}, submit_height={}, current_height={})", d.hash,
              known->nonce, known->submit_height, h);
    eth_drop_pending(*ctx, d.hash, *known);
  }

  const std::uint64_t chain_id = netparams::evm_chain_id();
  if (d.chain_id != chain_id) co_return Err(EthError{-32000, fmt::format("wrong chainId {} (expected {})", d.chain_id, chain_id)});
  if (d.gas_limit < kIntrinsicGas) {
    co_return Err(EthError{-32000, fmt::format("intrinsic gas too low: got {}, need at least 21000", d.gas_limit)});
  }
  if (d.gas_limit > kMaxEvmTxGas) {
    co_return Err(EthError{-32000, fmt::format("gas limit {} exceeds per-transaction maximum {}", d.gas_limit, kMaxEvmTxGas)});
  }
  if (d.value % kWeiPerTessel != 0) {
    co_return Err(EthError{-32000, "value has more than 9 decimal places; sub-tessel value cannot be represented"});
  }
  if (d.gas_price < kWeiPerTessel) co_return Err(EthError{-32000, "gas price below the network minimum of 1 gwei"});
  if (d.gas_price > kU128Max / kIntrinsicGas) co_return Err(EthError{-32000, "gas fee overflow"});
  const u128 product = d.gas_price * kIntrinsicGas;
  if (product > kU128Max - (kWeiPerTessel - 1)) co_return Err(EthError{-32000, "gas fee overflow"});
  const u128 fee128 = (product + kWeiPerTessel - 1) / kWeiPerTessel;
  if (fee128 > std::numeric_limits<std::uint64_t>::max()) co_return Err(EthError{-32000, "gas fee overflow"});
  const auto fee = static_cast<std::uint64_t>(fee128);
  const u128 fee_wei = fee128 * kWeiPerTessel;
  if (d.value > kU128Max - fee_wei) co_return Err(EthError{-32000, "value plus gas fee overflow"});
  const u128 total = d.value + fee_wei;
  const evm::Word balance = evm_account_balance(db.get(), d.from).value_or(evm::Word{});
  if (balance < eth_word(total)) {
    co_return Err(EthError{-32000, fmt::format("insufficient funds: account {} has {}, needs {} wei including gas",
                                               d.from, quantity(balance), quantity(total))});
  }

  if (ctx->forwards_writes && ctx->forwards_writes()) {
    auto forwarding = forward_to_validators(*ctx, "eth_sendRawTransaction", json::array({raw_text}), false);
    co_return co_await std::move(forwarding);
  }

  const std::uint64_t stored_nonce = evm_account_nonce(db.get(), d.from).value_or(0);
  if (d.nonce < stored_nonce) {
    co_return Err(EthError{-32000, fmt::format("nonce too low: got {}, current {}", d.nonce, stored_nonce)});
  }
  if (d.nonce > stored_nonce) {
    co_return Err(EthError{-32000, fmt::format("nonce too high: got {}, expected {}", d.nonce, stored_nonce)});
  }
  const std::string slot_key = eth_slot_key(d.from, d.nonce);
  if (auto holder = book.nonce_slots.get(slot_key)) {
    if (*holder == d.hash) co_return json(d.hash);
    auto reading = ctx->height();
    const std::uint64_t h = co_await std::move(reading);
    const auto held = book.pending.get(*holder);
    const auto nonce_now = evm_account_nonce(db.get(), d.from);
    const bool released = !held || saturating_add(held->submit_height, kStaleHeights) < h ||
                          (nonce_now && *nonce_now > d.nonce);
    if (!released) co_return Err(EthError{-32000, fmt::format("nonce {} already has pending tx {}", d.nonce, *holder)});
    book.nonce_slots.erase(slot_key);
    book.pending.erase(*holder);
  }

  // Route.
  const bool full = transaction::evm_full_enabled();
  const bool is_bridge = d.to && tx_fabric::is_native_bridge_address(*d.to);
  const bool contract = full && (!d.to || (!d.data.empty() && !is_bridge));
  if (!full && !d.to) co_return Err(EthError{-32000, "contract creation not supported yet (Phase 2)"});

  std::optional<std::string> native_recipient;
  std::optional<evm::Word> pre_balance;
  if (!contract) {
    if (is_bridge) {
      auto parsed = tx_fabric::decode_native_bridge_data(d.data);
      if (!parsed) co_return Err(EthError{-32602, fmt::format("invalid native VELTA bridge data: {}", parsed.error())});
      native_recipient = std::move(*parsed);
    } else if (d.value != 0) {
      pre_balance = evm_account_balance(db.get(), *d.to);
    }
  }
  auto anchoring = ctx->anchor();
  const std::optional<CanonicalAnchor> anchor = co_await std::move(anchoring);
  if (!anchor) co_return Err(EthError{-32000, "no canonical recent blockhash available; retry shortly"});
  auto reading = ctx->height();
  const std::uint64_t submit_height = co_await std::move(reading);

  transaction::Transaction wrapper;
  wrapper.recent_blockhash = hex32_from_text(anchor->hash);
  wrapper.last_valid_slot = saturating_add(anchor->slot, HASH_LIFETIME_SLOTS);
  wrapper.from = d.from;
  wrapper.to = native_recipient ? *native_recipient : d.to.value_or(std::string());
  wrapper.amount = d.value / kWeiPerTessel;
  wrapper.fee = fee;
  wrapper.signature = d.hash;
  wrapper.public_key = d.from;
  wrapper.timestamp = eth_unix_seconds(*ctx);
  if (contract) wrapper.wasm = util::hex_encode(d.data);
  wrapper.transaction_type = contract ? TransactionType::EvmContract : TransactionType::EvmTransfer;
  wrapper.origin = transaction::TxOrigin::Local;
  wrapper.token_op = std::move(*raw);
  wrapper.tx_hash = transaction::canonical_tx_hash(wrapper);

  auto submitting = eth_submit(ctx, wrapper);
  const tx_fabric::SubmitReply reply = co_await std::move(submitting);
  if (!reply.accepted()) co_return Err(EthError{-32000, fmt::format("rejected: {}", reply.refusal_text())});

  PendingEvmTx entry;
  entry.value = d.value;
  entry.gas_price = d.gas_price;
  entry.submit_height = submit_height;
  entry.nonce = d.nonce;
  entry.gas_limit = d.gas_limit;
  entry.v = d.v;
  entry.contract_address = d.to ? std::nullopt : evm_create_address(d.from, d.nonce);
  entry.native_recipient = native_recipient;
  entry.anchor_blockhash = "0x" + std::string(strip_0x(anchor->hash));
  entry.native_tx_hash = wrapper.tx_hash;
  entry.from = d.from;
  entry.to = d.to.value_or(std::string());
  entry.data = d.data;
  entry.r = d.r;
  entry.s = d.s;
  entry.recipient_pre_balance = pre_balance;
  entry.tx_type = d.tx_type;
  entry.native_tx = std::move(wrapper);
  book.pending.insert_or_assign(d.hash, std::move(entry));
  if (book.pending.size() > kMaxPendingEvmTxs) {
    std::optional<std::string> first;
    book.pending.for_each([&first](const std::string& key, const PendingEvmTx&) {
      if (!first) first = key;
    });
    if (first) book.pending.erase(*first);
  }
  book.nonce_slots.insert_or_assign(slot_key, d.hash);
  co_return json(d.hash);
}

runtime::Task<void> requeue_pending_evm_tx(std::shared_ptr<const EthContext> ctx, std::string hash, PendingEvmTx tx,
                                           std::uint64_t height) {
  if (tx.confirmed_wrapper || saturating_add(tx.submit_height, kRequeueHeights) >= height) co_return;
  if (ctx->forwards_writes && ctx->forwards_writes()) {
    VLOG_DEBUG(kEthSubmitTarget, "[EVM] Skipping local requeue for forwarded/non-producing node tx {}", hash);
    co_return;
  }
  if (!tx.native_tx || !ctx->ingress_ready || !ctx->ingress_ready()) co_return;
  if (ctx->fabric_has && ctx->fabric_has(tx.native_tx->signature)) co_return;
  VLOG_WARN(kEthSubmitTarget,
            "[EVM] Requeueing unfinalized raw tx {} (native={}, nonce={}, submitted_height={}, current_height={})",
            hash, tx.native_tx_hash, tx.nonce, tx.submit_height, height);
  auto submitting = eth_submit(ctx, *tx.native_tx);
  const tx_fabric::SubmitReply reply = co_await std::move(submitting);
  if (reply.accepted()) {
    ctx->book->pending.update(hash, [height](PendingEvmTx& e) { e.submit_height = height; });
    co_return;
  }
  const std::string error = reply.refusal_text();
  VLOG_WARN(kEthSubmitTarget, "[EVM] Requeue rejected for raw tx {} (native={}, nonce={}): {}", hash,
            tx.native_tx_hash, tx.nonce, error);
  std::string lower = error;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("expired") == std::string::npos && lower.find("recent_blockhash") == std::string::npos &&
      lower.find("last_valid_slot") == std::string::npos) {
    co_return;
  }
  auto anchoring = ctx->anchor();
  const std::optional<CanonicalAnchor> anchor = co_await std::move(anchoring);
  if (!anchor) {
    eth_drop_pending(*ctx, hash, tx);
    co_return;
  }
  transaction::Transaction renewed = *tx.native_tx;
  renewed.recent_blockhash = hex32_from_text(anchor->hash);
  renewed.last_valid_slot = saturating_add(anchor->slot, HASH_LIFETIME_SLOTS);
  renewed.timestamp = eth_unix_seconds(*ctx);
  renewed.tx_hash = transaction::canonical_tx_hash(renewed);
  auto resubmitting = eth_submit(ctx, renewed);
  const tx_fabric::SubmitReply again = co_await std::move(resubmitting);
  if (!again.accepted()) {
    VLOG_WARN(kEthSubmitTarget, "[EVM] Re-anchored requeue still rejected for raw tx {} (nonce={}): {}", hash, tx.nonce,
              again.refusal_text());
    eth_drop_pending(*ctx, hash, tx);
    co_return;
  }
  VLOG_WARN(kEthSubmitTarget,
            "[EVM] Re-anchored unconfirmed raw tx {} on fresh canonical anchor (old_native={}, new_native={}, nonce={})",
            hash, tx.native_tx_hash, renewed.tx_hash, tx.nonce);
  const std::string anchor_text = "0x" + std::string(strip_0x(anchor->hash));
  ctx->book->pending.update(hash, [&](PendingEvmTx& e) {
    e.submit_height = height;
    e.native_tx_hash = renewed.tx_hash;
    e.native_tx = renewed;
    e.anchor_blockhash = anchor_text;
  });
}

}  // namespace velta::api::eth
