#include "contract/execution/contract_execution.hpp"

#include <fmt/format.h>

#include <chrono>

#include "contract/log_target.hpp"
#include "contract/runtime/contract_fees.hpp"
#include "contract/storage/contract_store.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "util/duration_format.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::contract {
namespace {

constexpr std::string_view kWasmMagic("\0asm", 4);

Result<ContractTxOutcome> deploy_contract(const transaction::Transaction& tx) {
  if (!tx.wasm) return Err(std::string("Missing WASM code for deployment"));
  auto code = util::hex_decode(*tx.wasm);
  if (!code) return Err(fmt::format("Invalid hex WASM: {}", code.error()));
  std::string address = derive_contract_address(tx, *code);
  if (!tx.to.empty() && tx.to != "0") {
    if (tx.to != address) {
      return Err(fmt::format(
          "contract deploy: explicit tx.to ({}) does not match derived address ({}). Explicit addresses are not "
          "allowed to prevent address squatting.",
          byte_prefix(tx.to, kContractExecution.mismatch_prefix),
          byte_prefix(address, kContractExecution.mismatch_prefix)));
    }
    VLOG_WARN(kContractLogTarget,
              "[CONTRACT] Deploy with explicit address '{}' from deployer {} matches derivation \u2014 allowed (prefer "
              "omitting tx.to).",
              byte_prefix(tx.to, kContractExecution.warning_prefix), byte_prefix(tx.from, kContractExecution.warning_prefix));
  }
  if (code->size() < kContractExecution.magic_min_length ||
      !std::equal(kWasmMagic.begin(), kWasmMagic.end(), code->begin(),
                  [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; })) {
    return Err(std::string("Invalid WASM magic bytes"));
  }
  VLOG_INFO(kContractLogTarget, "Deploying contract {} ({} bytes)", address, code->size());
  Contract record;
  record.address = address;
  record.deployer = tx.from;
  record.code = std::move(*code);
  record.entry_point = "main";
  record.deployed_at = tx.timestamp;
  record.version = 1;
  ContractTxOutcome outcome;
  outcome.contract_deployments.push_back(std::move(record));
  outcome.logs.push_back(fmt::format("Deployed contract {}", address));
  return outcome;
}

// Takes the fee from the sender's entry, or from the sender as the block holds it. False when
// the balance does not cover it.
bool debit_execution_fee(CallOutcome& call, CallEnvironment& env, const std::string& from, std::uint64_t slot,
                         std::uint64_t fee) {
  if (auto it = call.account_changes.find(from); it != call.account_changes.end()) {
    if (it->second.balance < fee) return false;
    it->second.balance -= fee;
    return true;
  }
  auto record = env.read_account(from, slot);
  if (!record || record->balance < fee) return false;
  call.account_changes.emplace(from, account::AccountData{record->balance - fee, record->storage});
  return true;
}

runtime::Task<Result<ContractTxOutcome>> call_contract_tx(transaction::Transaction tx,
                                                          std::shared_ptr<ContractStore> storage, CallEnvironment& env,
                                                          std::uint64_t slot) {
  const std::string function = tx.processor.value_or("main");
  const std::string& address = tx.to;
  if (!co_await load_contract(*storage, address)) co_return Err(fmt::format("Contract `{}` not found", address));
  const Bytes input = tx.vote_data.value_or(Bytes{});
  const auto started = std::chrono::steady_clock::now();

  std::optional<CallOutcome> call;
  for (std::uint32_t retries = 0;;) {
    Result<CallOutcome> attempt = Err(std::string());
    if (auto stamp = contract_execution_timestamp(slot); !stamp) {
      attempt = Err(std::move(stamp).error());
    } else {
      // Held through a shared pointer: the lambda's captures must not hold text by value
      // across the co_await.
      auto request = std::make_shared<CallRequest>();
      request->caller = tx.from;
      request->contract_address = address;
      request->function_name = function;
      request->input = input;
      request->env = &env;
      request->kv_access_list = tx.kv_access_list;
      request->call_stack = std::make_shared<CallStack>();
      request->slot = slot;
      request->timestamp = stamp->second;
      auto job = [request] { return call_contract(std::move(*request)); };
      attempt = co_await runtime::run_blocking(std::move(job));
    }
    if (attempt) {
      call = std::move(*attempt);
      break;
    }
    if (attempt.error().find("Contract WASM not found") == std::string::npos || retries >= kContractExecution.retries) {
      co_return Err(std::move(attempt).error());
    }
    ++retries;
    VLOG_WARN(kContractLogTarget, "{} \u2013 retrying ({}/{}) \u2026", attempt.error(), retries,
              kContractExecution.retries);
    co_await runtime::sleep(std::chrono::milliseconds(kContractExecution.retry_pause_ms));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;

  auto code = co_await load_contract(*storage, address);
  const std::uint64_t size_kb = code ? (code->size() + 1023) / 1024 : 1;
  const std::uint64_t fee = contract_fee(kContractFeeParams, 0, 1'000'000, size_kb);
  VLOG_INFO(kContractLogTarget, "Contract executed in {}. Calculated gas fee: {}",
            util::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)), fee);

  ContractTxOutcome outcome;
  if (fee != 0) {
    auto debit = [&call, &env, &tx, slot, fee] { return debit_execution_fee(*call, env, tx.from, slot, fee); };
    if (!co_await runtime::run_blocking(std::move(debit))) {
      std::string text = fmt::format("Insufficient balance for execution fee: {} required", fee);
      outcome.logs.push_back(text);
      outcome.error = std::move(text);
      co_return outcome;
    }
  }
  const Bytes& data = call->return_data;
  const std::string result = util::is_valid_utf8(ByteView(data)) ? std::string(data.begin(), data.end()) : "<non-utf8>";
  for (auto& [key, value] : call->kv_writes) outcome.kv_updates.push_back(blockchain::KvUpdate{std::move(key), std::move(value)});
  outcome.logs.push_back(
      fmt::format("\u2705 contract `{}` executed (export=`{}`). Result: `{}`", address, function, result));
  outcome.accounts = std::move(call->account_changes);
  outcome.execution_fee = fee;
  co_return outcome;
}

}  // namespace

std::string_view byte_prefix(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

runtime::Task<Result<ContractTxOutcome>> execute_contract_tx(transaction::Transaction tx,
                                                             std::shared_ptr<ContractStore> storage,
                                                             CallEnvironment& env, std::uint64_t slot) {
  switch (tx.transaction_type) {
    case transaction::TransactionType::ContractDeploy:
      co_return deploy_contract(tx);
    case transaction::TransactionType::ContractCall:
      co_return co_await call_contract_tx(std::move(tx), std::move(storage), env, slot);
    default:
      co_return Err(std::string("Invalid transaction type for executor"));
  }
}

}  // namespace velta::contract
