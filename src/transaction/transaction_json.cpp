#include "transaction/transaction_json.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/value_reader.hpp"
#include "json/writer.hpp"
#include "util/hex.hpp"

namespace velta::transaction {
namespace {

using json::Field;
using json::JStatus;
using json::Presence;
using json::Reader;
using json::Writer;

json::JResult<KvAccess> read_kv_access(Reader& r) {
  static constexpr std::string_view kTuple = "a tuple of size 3";
  if (auto st = r.enter_array(kTuple); !st) return Err(std::move(st.error()));
  KvAccess kv;
  for (std::size_t i = 0; i < 3; ++i) {
    auto more = r.next_element();
    if (!more) return Err(std::move(more.error()));
    if (!*more) return Err(r.error(json::invalid_length_message(i, kTuple)));
    JStatus st = i == 0   ? json::assign(kv.contract, json::read_text(r))
                 : i == 1 ? json::assign(kv.key, json::read_text(r))
                          : json::assign(kv.writable, json::read_bool(r));
    if (!st) return Err(std::move(st.error()));
  }
  if (auto st = r.end_array(); !st) return Err(std::move(st.error()));
  return kv;
}

json::JResult<std::string> opt_text_inner(Reader& r) { return json::read_text(r); }

void write_opt_text(Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

void write_opt_bytes(Writer& w, const std::optional<Bytes>& v) {
  if (v) {
    w.byte_array(*v);
  } else {
    w.null();
  }
}

void write_text_list(Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}

const json::RecordTable<Transaction, 22> kTable{
    "Transaction",
    {{
        {"recent_blockhash", Presence::Required,
         [](Reader& r, Transaction& t) { return json::assign(t.recent_blockhash, json::read_hex_hash32(r)); },
         [](Writer& w, const Transaction& t) { w.string(util::hex_encode(t.recent_blockhash)); }},
        {"last_valid_slot", Presence::Required,
         [](Reader& r, Transaction& t) { return json::assign(t.last_valid_slot, json::read_u64(r)); },
         [](Writer& w, const Transaction& t) { w.u64(t.last_valid_slot); }},
        {"from", Presence::Required, [](Reader& r, Transaction& t) { return json::assign(t.from, json::read_text(r)); },
         [](Writer& w, const Transaction& t) { w.string(t.from); }},
        {"to", Presence::Required, [](Reader& r, Transaction& t) { return json::assign(t.to, json::read_text(r)); },
         [](Writer& w, const Transaction& t) { w.string(t.to); }},
        {"amount", Presence::Required, [](Reader& r, Transaction& t) { return json::assign(t.amount, r.read_u128()); },
         [](Writer& w, const Transaction& t) { w.u128(t.amount); }},
        {"compute_units", Presence::Required,
         [](Reader& r, Transaction& t) { return json::assign(t.compute_units, json::read_u64(r)); },
         [](Writer& w, const Transaction& t) { w.u64(t.compute_units); }},
        {"fee", Presence::Required, [](Reader& r, Transaction& t) { return json::assign(t.fee, json::read_u64(r)); },
         [](Writer& w, const Transaction& t) { w.u64(t.fee); }},
        {"signature", Presence::Required,
         [](Reader& r, Transaction& t) { return json::assign(t.signature, json::read_text(r)); },
         [](Writer& w, const Transaction& t) { w.string(t.signature); }},
        {"public_key", Presence::Required,
         [](Reader& r, Transaction& t) { return json::assign(t.public_key, json::read_text(r)); },
         [](Writer& w, const Transaction& t) { w.string(t.public_key); }},
        {"timestamp", Presence::Required,
         [](Reader& r, Transaction& t) { return json::assign(t.timestamp, json::read_u64(r)); },
         [](Writer& w, const Transaction& t) { w.u64(t.timestamp); }},
        {"tx_hash", Presence::Required,
         [](Reader& r, Transaction& t) { return json::assign(t.tx_hash, json::read_text(r)); },
         [](Writer& w, const Transaction& t) { w.string(t.tx_hash); }},
        {"processor", Presence::Optional,
         [](Reader& r, Transaction& t) { return json::assign(t.processor, json::read_optional(r, opt_text_inner)); },
         [](Writer& w, const Transaction& t) { write_opt_text(w, t.processor); }},
        {"wasm", Presence::Optional,
         [](Reader& r, Transaction& t) { return json::assign(t.wasm, json::read_optional(r, opt_text_inner)); },
         [](Writer& w, const Transaction& t) { write_opt_text(w, t.wasm); }},
        {"priority_fee", Presence::Required,
         [](Reader& r, Transaction& t) { return json::assign(t.priority_fee, json::read_u64(r)); },
         [](Writer& w, const Transaction& t) { w.u64(t.priority_fee); }},
        {"idempotency_key", Presence::Optional,
         [](Reader& r, Transaction& t) {
           return json::assign(t.idempotency_key, json::read_optional(r, json::read_byte_array<32>));
         },
         [](Writer& w, const Transaction& t) {
           if (t.idempotency_key) {
             w.byte_array(*t.idempotency_key);
           } else {
             w.null();
           }
         }},
        {"transaction_type", Presence::Defaulted,
         [](Reader& r, Transaction& t) -> JStatus {
           auto i = json::read_enum(r, kTransactionTypeNames, "TransactionType");
           if (!i) return Err(std::move(i.error()));
           t.transaction_type = static_cast<TransactionType>(*i);
           return {};
         },
         [](Writer& w, const Transaction& t) { w.string(to_string(t.transaction_type)); }},
        {"origin", Presence::Defaulted,
         [](Reader& r, Transaction& t) -> JStatus {
           auto i = json::read_enum(r, kTxOriginNames, "TxOrigin");
           if (!i) return Err(std::move(i.error()));
           t.origin = static_cast<TxOrigin>(*i);
           return {};
         },
         [](Writer& w, const Transaction& t) { w.string(to_string(t.origin)); }},
        {"vote_data", Presence::Defaulted,
         [](Reader& r, Transaction& t) { return json::assign(t.vote_data, json::read_optional(r, json::read_byte_list)); },
         [](Writer& w, const Transaction& t) { write_opt_bytes(w, t.vote_data); }},
        {"read_set", Presence::Defaulted,
         [](Reader& r, Transaction& t) { return json::assign(t.read_set, json::read_text_list(r)); },
         [](Writer& w, const Transaction& t) { write_text_list(w, t.read_set); }},
        {"write_set", Presence::Defaulted,
         [](Reader& r, Transaction& t) { return json::assign(t.write_set, json::read_text_list(r)); },
         [](Writer& w, const Transaction& t) { write_text_list(w, t.write_set); }},
        {"kv_access_list", Presence::Defaulted,
         [](Reader& r, Transaction& t) { return json::assign(t.kv_access_list, json::read_list(r, read_kv_access)); },
         [](Writer& w, const Transaction& t) {
           w.begin_array();
           for (const auto& kv : t.kv_access_list) {
             w.begin_array();
             w.string(kv.contract);
             w.string(kv.key);
             w.boolean(kv.writable);
             w.end_array();
           }
           w.end_array();
         }},
        {"token_op", Presence::Defaulted,
         [](Reader& r, Transaction& t) { return json::assign(t.token_op, json::read_optional(r, json::read_byte_list)); },
         [](Writer& w, const Transaction& t) { write_opt_bytes(w, t.token_op); }},
    }},
    // Unknown values count against the nesting limit like the fields do.
    json::SkipDepth::Counted};

}  // namespace

json::JResult<Transaction> read_transaction(json::Reader& reader) { return json::read_record(reader, kTable); }

json::JResult<Transaction> transaction_from_json(std::string_view text) {
  return json::read_whole_text(text, read_transaction);
}

json::JResult<Transaction> transaction_from_json(ByteView bytes) {
  return transaction_from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

json::JResult<Transaction> transaction_from_value(const nlohmann::json& value) {
  json::ValueReader reader(value);
  return read_transaction(reader);
}

void write_transaction(json::Writer& writer, const Transaction& tx) { json::write_record(writer, kTable, tx); }

void write_transaction_json(const Transaction& tx, std::string& out) {
  json::Writer w(out);
  write_transaction(w, tx);
}

void write_transactions_json(std::span<const Transaction> txs, std::string& out) {
  json::Writer w(out);
  w.begin_array();
  for (const auto& tx : txs) write_transaction(w, tx);
  w.end_array();
}

Result<nlohmann::json> transaction_to_value(const Transaction& tx) {
  if (tx.amount > std::numeric_limits<std::uint64_t>::max()) return Err("number out of range");
  auto bytes = [](ByteView b) {
    nlohmann::json a = nlohmann::json::array();
    for (auto x : b) a.push_back(x);
    return a;
  };
  auto opt_text = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); };
  nlohmann::json kv = nlohmann::json::array();
  for (const auto& e : tx.kv_access_list) kv.push_back(nlohmann::json::array({e.contract, e.key, e.writable}));
  nlohmann::json v = nlohmann::json::object();
  v["recent_blockhash"] = util::hex_encode(tx.recent_blockhash);
  v["last_valid_slot"] = tx.last_valid_slot;
  v["from"] = tx.from;
  v["to"] = tx.to;
  v["amount"] = static_cast<std::uint64_t>(tx.amount);
  v["compute_units"] = tx.compute_units;
  v["fee"] = tx.fee;
  v["signature"] = tx.signature;
  v["public_key"] = tx.public_key;
  v["timestamp"] = tx.timestamp;
  v["tx_hash"] = tx.tx_hash;
  v["processor"] = opt_text(tx.processor);
  v["wasm"] = opt_text(tx.wasm);
  v["priority_fee"] = tx.priority_fee;
  v["idempotency_key"] = tx.idempotency_key ? bytes(*tx.idempotency_key) : nlohmann::json();
  v["transaction_type"] = std::string(to_string(tx.transaction_type));
  v["origin"] = std::string(to_string(tx.origin));
  v["vote_data"] = tx.vote_data ? bytes(*tx.vote_data) : nlohmann::json();
  v["read_set"] = tx.read_set;
  v["write_set"] = tx.write_set;
  v["kv_access_list"] = std::move(kv);
  v["token_op"] = tx.token_op ? bytes(*tx.token_op) : nlohmann::json();
  return v;
}

}  // namespace velta::transaction
