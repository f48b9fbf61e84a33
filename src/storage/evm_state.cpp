#include "storage/evm_state.hpp"

#include <map>

#include "account/account_data.hpp"
#include "codec/compact.hpp"
#include "crypto/hash.hpp"
#include "storage/commit_batch.hpp"
#include "storage/schema.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::storage {

namespace {

constexpr std::string_view kEvmStateLogTarget = "velta_storage::evm";

std::optional<Bytes> evm_state_read(const Store& db, std::string_view family, BytesRef key) {
  ColumnFamily cf = db.cf(family);
  if (!cf) return std::nullopt;
  auto got = db.get(cf, key);
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

std::uint64_t read_be64(ByteView b) {
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

Bytes storage_key(const evm::Address& a, const evm::Word& slot) {
  Bytes key(a.begin(), a.end());
  auto s = slot.to_be32();
  key.insert(key.end(), s.begin(), s.end());
  return key;
}

// The tessel balance and optional field of the committed accounts row (zero, none when absent
// or undecodable).
account::AccountData committed_account(const Store& db, const std::string& key) {
  auto raw = evm_state_read(db, ACCOUNTS_CF, key);
  if (!raw) return {};
  auto decoded = codec::compact_decode<account::AccountData>(*raw);
  if (!decoded) return {};
  return std::move(*decoded);
}

void put_account_balance(const Store& db, WriteBatch& batch, const std::string& key, u128 tessel) {
  ColumnFamily accounts = db.cf(ACCOUNTS_CF);
  if (!accounts) return;
  account::AccountData data = committed_account(db, key);
  data.balance = tessel;
  if (auto bytes = encode_account_data(data)) batch.put(accounts, key, *bytes);
}

}  // namespace

std::string evm_address_key(const evm::Address& address) { return "0x" + util::hex_encode(address); }

Result<TesselAmount> wei_to_tessel(const evm::Word& wei) {
  evm::Word q = evm::div(wei, evm::Word(kWeiPerTessel));
  if (q.w[2] != 0 || q.w[3] != 0) return Err(std::string("wei balance too large to fit native tessel"));
  evm::Word r = evm::mod(wei, evm::Word(kWeiPerTessel));
  return TesselAmount{(static_cast<u128>(q.w[1]) << 64) | q.w[0], r.w[0]};
}

evm::Word tessel_to_wei(u128 tessel, std::uint64_t remainder_wei) {
  evm::Word t(static_cast<std::uint64_t>(tessel), static_cast<std::uint64_t>(tessel >> 64), 0, 0);
  return evm::add(evm::mul(t, evm::Word(kWeiPerTessel)), evm::Word(remainder_wei));
}

std::uint64_t EvmStateBackend::nonce(const evm::Address& address) const {
  auto raw = evm_state_read(*db_, EVM_NONCES_CF, evm_address_key(address));
  if (!raw || raw->size() != 8) return 0;
  std::uint64_t be = read_be64(*raw);
  std::uint64_t le = 0;
  for (int i = 7; i >= 0; --i) le = (le << 8) | (*raw)[i];
  // An older little-endian entry; it is read, not rewritten here.
  if (le <= kWeiPerTessel && be > kWeiPerTessel) return le;
  return be;
}

Bytes EvmStateBackend::code_by_hash(const Hash32& code_hash) const {
  return evm_state_read(*db_, EVM_CODE_CF, code_hash).value_or(Bytes{});
}

std::optional<evm::AccountInfo> EvmStateBackend::account(const evm::Address& address) {
  const std::string key = evm_address_key(address);
  u128 tessel = 0;
  if (auto raw = evm_state_read(*db_, ACCOUNTS_CF, key); raw && raw->size() >= 16) {
    if (auto decoded = codec::compact_decode<account::AccountData>(*raw)) tessel = decoded->balance;
  }
  std::uint64_t remainder = 0;
  if (auto rem = evm_state_read(*db_, EVM_META_CF, "rem:" + key); rem && rem->size() == 8) remainder = read_be64(*rem);
  const std::uint64_t n = nonce(address);
  evm::AccountInfo info;
  bool has_code = false;
  if (auto ch = evm_state_read(*db_, EVM_META_CF, "ch:" + key); ch && ch->size() == 32) {
    std::copy(ch->begin(), ch->end(), info.code_hash.begin());
    has_code = !code_by_hash(info.code_hash).empty();
  }
  if (tessel == 0 && remainder == 0 && n == 0 && !has_code) return std::nullopt;
  info.balance = tessel_to_wei(tessel, remainder);
  info.nonce = n;
  return info;
}

Bytes EvmStateBackend::code(const evm::Address&, const Hash32& code_hash) { return code_by_hash(code_hash); }

evm::Word EvmStateBackend::storage(const evm::Address& address, const evm::Word& slot) {
  auto raw = evm_state_read(*db_, EVM_STORAGE_CF, storage_key(address, slot));
  if (!raw || raw->size() != 32) return {};
  return evm::Word::from_be(raw->data(), 32);
}

bool EvmStateBackend::has_storage(const evm::Address& address) {
  ColumnFamily cf = db_->cf(EVM_STORAGE_CF);
  if (!cf) return false;
  Cursor c = db_->cursor(cf);
  ByteView prefix(address.data(), address.size());
  for (c.seek(prefix); c.valid(); c.next()) {
    ByteView k = c.key();
    if (k.size() < 20 || !std::equal(prefix.begin(), prefix.end(), k.begin())) break;
    ByteView v = c.value();
    if (v.size() == 32 && std::any_of(v.begin(), v.end(), [](std::uint8_t b) { return b != 0; })) return true;
  }
  return false;
}

void write_evm_changes(const Store& db, WriteBatch& batch, const std::vector<blockchain::EvmStateChange>& changes) {
  ColumnFamily meta = db.cf(EVM_META_CF);
  ColumnFamily nonces = db.cf(EVM_NONCES_CF);
  ColumnFamily code = db.cf(EVM_CODE_CF);
  ColumnFamily storage = db.cf(EVM_STORAGE_CF);
  for (const auto& change : changes) {
    if (const auto* a = std::get_if<blockchain::evm_change::Account>(&change)) {
      const std::string key = evm_address_key(a->address);
      auto amount = wei_to_tessel(evm::Word::from_be32(a->balance));
      if (!amount) {
        VLOG_ERROR(kEvmStateLogTarget, "[EVM] refusing batched balance write for {}: {}", key, amount.error());
      } else {
        put_account_balance(db, batch, key, amount->tessel);
        if (meta) batch.put(meta, "rem:" + key, be64(amount->remainder_wei));
      }
      if (nonces) batch.put(nonces, key, be64(a->nonce));
      if (a->code) {
        if (code) batch.put(code, a->code_hash, *a->code);
        if (meta) batch.put(meta, "ch:" + key, a->code_hash);
      }
    } else if (const auto* s = std::get_if<blockchain::evm_change::Storage>(&change)) {
      if (!storage) continue;
      Bytes key(s->address.begin(), s->address.end());
      key.insert(key.end(), s->slot.begin(), s->slot.end());
      batch.put(storage, key, s->value);
    } else {
      const auto& d = std::get<blockchain::evm_change::Destroyed>(change);
      const std::string key = evm_address_key(d.address);
      put_account_balance(db, batch, key, 0);
      if (meta) {
        batch.put(meta, "rem:" + key, be64(0));
        batch.del(meta, "ch:" + key);
      }
      if (nonces) batch.del(nonces, key);
    }
  }
}

Bytes evm_logs_tx_key(std::string_view tx_hash) {
  std::string key = "t:";
  key.append(tx_hash);
  return Bytes(key.begin(), key.end());
}

Bytes evm_logs_block_key(std::uint64_t block_number) {
  Bytes key(10, 0);
  key[0] = 'b';
  key[1] = ':';
  auto n = be64(block_number);
  std::copy(n.begin(), n.end(), key.begin() + 2);
  return key;
}

void persist_evm_logs(const Store& db, WriteBatch& batch, const std::vector<StoredEvmLog>& logs) {
  if (logs.empty()) return;
  ColumnFamily cf = db.cf(EVM_LOGS_CF);
  if (!cf) return;
  if (auto all = encode_evm_log_list(logs)) batch.put(cf, evm_logs_block_key(logs.front().block_number), *all);
  std::map<std::string, std::vector<StoredEvmLog>> by_tx;
  for (const auto& log : logs) by_tx[log.tx_hash].push_back(log);
  for (const auto& [hash, group] : by_tx) {
    if (auto bytes = encode_evm_log_list(group)) batch.put(cf, evm_logs_tx_key(hash), *bytes);
  }
}

codec::CompactResult<std::vector<StoredEvmLog>> decode_evm_log_list(ByteView bytes) {
  return codec::compact_decode<std::vector<StoredEvmLog>>(bytes);
}

}  // namespace velta::storage
