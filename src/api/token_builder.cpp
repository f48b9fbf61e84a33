#include "api/token_builder.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <nlohmann/json.hpp>

#include "codec/compact.hpp"
#include "contract/token_instruction.hpp"
#include "contract/token_program.hpp"
#include "contract/token_queries.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "transaction/canonical.hpp"
#include "transaction/compute_units.hpp"
#include "transaction/transaction_json.hpp"
#include "util/decimal_text.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"

namespace velta::api {
namespace token_build_detail {

using velta::json::Presence;
using velta::json::Reader;

template <class T>
velta::json::JStatus read_into(velta::json::JResult<T>&& value, T& dst) {
  return velta::json::assign(dst, std::move(value));
}

velta::json::JResult<std::optional<std::uint64_t>> optional_u64(Reader& r) { return velta::json::read_optional(r, velta::json::read_u64); }
velta::json::JResult<std::optional<std::string>> optional_text(Reader& r) { return velta::json::read_optional(r, velta::json::read_text); }

const velta::json::RecordTable<TokenBuildBody, 6> kTokenBuildBody{
    "TokenBuildBody",
    {{
        {"op", Presence::Required, [](Reader& r, TokenBuildBody& b) { return read_into(velta::json::read_text(r), b.op); },
         nullptr},
        {"payer", Presence::Required,
         [](Reader& r, TokenBuildBody& b) { return read_into(velta::json::read_text(r), b.payer); }, nullptr},
        {"fee", Presence::Optional, [](Reader& r, TokenBuildBody& b) { return read_into(optional_u64(r), b.fee); },
         nullptr},
        {"recent_blockhash_hex", Presence::Optional,
         [](Reader& r, TokenBuildBody& b) { return read_into(optional_text(r), b.recent_blockhash_hex); }, nullptr},
        {"last_valid_slot", Presence::Optional,
         [](Reader& r, TokenBuildBody& b) { return read_into(optional_u64(r), b.last_valid_slot); }, nullptr},
        {"params", Presence::Required,
         [](Reader& r, TokenBuildBody& b) -> velta::json::JStatus {
           auto value = velta::json::read_value(r);
           if (!value) return Err(std::move(value.error()));
           b.params = std::make_shared<const nlohmann::json>(std::move(*value));
           return {};
         },
         nullptr},
    }}};

constexpr std::array<std::string_view, 3> kNextSteps = {
    "Sign canonical_bytes_hex with the payer's ed25519 secret key (tweetnacl detached).",
    "Set unsigned_tx.signature = bs58(signature_bytes).", "POST the signed tx to /transaction."};

const nlohmann::json* param_of(const nlohmann::json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A JSON integer of 64 bits, or a decimal text up to 2^128-1; anything else reads as 0.
u128 amount_param(const nlohmann::json& params, const char* key) {
  const nlohmann::json* v = param_of(params, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) return std::max<std::int64_t>(v->get<std::int64_t>(), 0);
  if (v->is_string()) return util::parse_u128_decimal(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// A JSON non-negative integer modulo 256; anything else 9.
std::uint8_t decimals_param(const nlohmann::json& params) {
  const nlohmann::json* v = param_of(params, "decimals");
  if (v != nullptr && v->is_number_unsigned()) return static_cast<std::uint8_t>(v->get<std::uint64_t>() & 0xff);
  if (v != nullptr && v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint8_t>(v->get<std::int64_t>() & 0xff);
  }
  return 9;
}

// A JSON string of at least one character.
std::optional<std::string> required_text(const nlohmann::json& params, const char* key) {
  const nlohmann::json* v = param_of(params, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// Any JSON string, the empty one included.
std::optional<std::string> optional_text_param(const nlohmann::json& params, const char* key) {
  const nlohmann::json* v = param_of(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::pair<nlohmann::json, std::uint16_t> build_error(std::string message, std::uint16_t status = 400) {
  return {nlohmann::json{{"error", std::move(message)}}, status};
}

struct BuiltInstruction {
  contract::TokenInstruction instruction;
  nlohmann::json info = nlohmann::json::object();
  std::uint64_t floor = kTokenOpFeeFloor;
};

// The operation's instruction, or its requirement message.
Result<BuiltInstruction> instruction_for(const std::string& op, const std::string& payer, const nlohmann::json& p) {
  BuiltInstruction built;
  if (op == "create") {
    auto name = required_text(p, "name");
    auto symbol = required_text(p, "symbol");
    if (!name || !symbol) return Err(std::string("create requires name and symbol"));
    contract::token::CreateToken ix;
    ix.name = std::move(*name);
    ix.symbol = std::move(*symbol);
    ix.decimals = decimals_param(p);
    ix.initial_supply = amount_param(p, "initial_supply");
    ix.mint_authority = payer;
    ix.freeze_authority = optional_text_param(p, "freeze_authority");
    ix.uri = optional_text_param(p, "uri");
    ix.icon_url = optional_text_param(p, "icon_url");
    built.info["predicted_mint_address"] = contract::derive_symbol_mint_address(payer, ix.symbol, ix.decimals);
    built.instruction = std::move(ix);
    built.floor = kTokenCreateFeeFloor;
  } else if (op == "mint") {
    auto mint = required_text(p, "mint");
    auto destination = required_text(p, "destination");
    const u128 amount = amount_param(p, "amount");
    if (!mint || !destination || amount == 0) return Err(std::string("mint requires mint, destination, amount>0"));
    built.instruction = contract::token::MintTo{std::move(*mint), std::move(*destination), amount, payer};
  } else if (op == "transfer") {
    auto source = required_text(p, "source");
    auto destination = required_text(p, "destination");
    const u128 amount = amount_param(p, "amount");
    if (!source || !destination || amount == 0) {
      return Err(std::string("transfer requires source, destination, amount>0"));
    }
    built.instruction = contract::token::Transfer{std::move(*source), std::move(*destination), amount, payer};
  } else if (op == "burn") {
    auto account = required_text(p, "account");
    auto mint = required_text(p, "mint");
    const u128 amount = amount_param(p, "amount");
    if (!account || !mint || amount == 0) return Err(std::string("burn requires account, mint, amount>0"));
    built.instruction = contract::token::Burn{std::move(*account), std::move(*mint), amount, payer};
  } else {
    auto mint = required_text(p, "mint");
    if (!mint) return Err(std::string("account_create requires mint"));
    std::string owner = optional_text_param(p, "owner").value_or(payer);
    built.info["predicted_token_account"] = contract::derive_token_account_address(owner, *mint);
    built.instruction = contract::token::CreateAccount{std::move(*mint), std::move(owner)};
  }
  return built;
}

// Every leading "0x" removed, then exactly 32 bytes of hexadecimal.
std::optional<Hash32> blockhash_from_hex(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  Hash32 out{};
  if (!util::hex_decode_into(text, out)) return std::nullopt;
  return out;
}

std::atomic<std::uint64_t> g_last_build_timestamp{0};

}  // namespace token_build_detail

velta::json::JResult<TokenBuildBody> read_token_build_body(std::string_view text) {
  return velta::json::read_whole_text(text, [](velta::json::Reader& r) { return velta::json::read_record(r, token_build_detail::kTokenBuildBody); });
}

std::uint64_t token_build_timestamp_ms() {
  const std::uint64_t now = util::unix_millis();
  std::uint64_t last = token_build_detail::g_last_build_timestamp.load();
  std::uint64_t next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!token_build_detail::g_last_build_timestamp.compare_exchange_weak(last, next));
  return next;
}

std::pair<nlohmann::json, std::uint16_t> build_token_operation(TokenBuildBody body) {
  return build_token_operation(std::move(body), token_build_timestamp_ms());
}

std::pair<nlohmann::json, std::uint16_t> build_token_operation(TokenBuildBody body, std::uint64_t timestamp_ms) {
  using namespace token_build_detail;
  const std::string op = contract::unicode_lower(body.op);
  if (op != "create" && op != "mint" && op != "transfer" && op != "burn" && op != "account_create") {
    return build_error("unknown op '" + op + "'; expected create|mint|transfer|burn|account_create");
  }
  static const nlohmann::json kNoParams;
  auto built = instruction_for(op, body.payer, body.params ? *body.params : kNoParams);
  if (!built) return build_error(std::move(built).error());
  auto encoded = codec::compact_encode(built->instruction);
  if (!encoded) return build_error("serialize failed: " + encoded.error().message, 500);

  transaction::Transaction tx;
  if (body.recent_blockhash_hex) {
    auto hash = blockhash_from_hex(*body.recent_blockhash_hex);
    if (!hash) return build_error("recent_blockhash_hex must be 32-byte hex");
    tx.recent_blockhash = *hash;
  }
  tx.last_valid_slot = body.last_valid_slot.value_or(0);
  tx.from = body.payer;
  tx.compute_units = 200;
  tx.fee = std::max(body.fee.value_or(built->floor), built->floor);
  tx.public_key = body.payer;
  tx.timestamp = timestamp_ms;
  tx.transaction_type = transaction::TransactionType::TokenOp;
  tx.origin = transaction::TxOrigin::Local;
  tx.read_set = {body.payer};
  tx.write_set = {body.payer};
  tx.token_op = std::move(*encoded);
  auto required = transaction::required_compute_units(tx);
  if (!required) {
    return {nlohmann::json{{"detail", required.error()}, {"error", "token fee derivation failed"}}, 400};
  }
  tx.fee = std::max(tx.fee, *required);
  tx.tx_hash = transaction::canonical_tx_hash(tx);
  const Bytes signing = transaction::canonical_signing_message(tx, false);

  nlohmann::json reply = nlohmann::json::object();
  reply["canonical_bytes_hex"] = util::hex_encode(signing);
  reply["fee"] = tx.fee;
  reply["info"] = std::move(built->info);
  reply["next_steps"] = kNextSteps;
  reply["op"] = op;
  reply["success"] = true;
  reply["tx_hash"] = tx.tx_hash;
  reply["unsigned_tx"] = transaction::transaction_to_value(tx).value();
  return {std::move(reply), 200};
}

}  // namespace velta::api
