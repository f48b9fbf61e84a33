#include "contract/storage/token_state.hpp"

#include <boost/asio/io_context.hpp>

#include "contract/log_target.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::contract {

bool set_qmx_program(std::shared_ptr<QmxProgram> program) {
  if (QMX_PROGRAM.is_set()) return false;
  return QMX_PROGRAM.set(std::move(program));
}

std::shared_ptr<QmxProgram> qmx_program_state() {
  const auto* held = QMX_PROGRAM.get();
  return held != nullptr ? *held : nullptr;
}

std::shared_ptr<QmxProgram> init_token_program() {
  if (auto held = qmx_program_state()) return held;
  set_qmx_program(std::make_shared<QmxProgram>());
  VLOG_INFO(kContractLogTarget, "QMX (VELTA Token Standard) program initialized");
  return qmx_program_state();
}

void load_token_state(TokenProgramState& state, const storage::Store& db) {
  state.mints.clear();
  state.accounts.clear();
  storage::ColumnFamily cf = db.cf(storage::CONTRACT_KV_CF);
  if (cf == nullptr) return;
  storage::Cursor cursor = db.cursor(cf);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (key.size() <= 8 || !util::is_valid_utf8(key)) continue;
    const std::string_view prefix = key.substr(0, kTokenMintKeyPrefix.size());
    const std::string id(key.substr(kTokenMintKeyPrefix.size()));
    if (prefix == kTokenMintKeyPrefix) {
      if (auto mint = decode_token_mint(cursor.value())) state.mints.insert_or_assign(id, std::move(*mint));
    } else if (prefix == kTokenAccountKeyPrefix) {
      if (auto account = decode_token_account(cursor.value())) {
        state.accounts.insert_or_assign(id, std::move(*account));
      }
    }
  }
  VLOG_INFO(kContractLogTarget, "Loaded {} mints, {} token accounts from DB", state.mints.size(),
            state.accounts.size());
}

Status save_token_state(const TokenProgramState& state, storage::Store& db) {
  storage::ColumnFamily cf = db.cf(storage::CONTRACT_KV_CF);
  if (cf == nullptr) return Err("CONTRACT_KV_CF not found");
  storage::WriteBatch batch;
  for (const auto& [id, mint] : state.mints) {
    auto bytes = encode_token_mint(mint);
    if (!bytes) return Err(std::move(bytes).error());
    batch.put(cf, token_mint_key(id), *bytes);
  }
  for (const auto& [id, account] : state.accounts) {
    auto bytes = encode_token_account(account);
    if (!bytes) return Err(std::move(bytes).error());
    batch.put(cf, token_account_key(id), *bytes);
  }
  if (auto st = db.write(batch); !st) return Err("DB write error: " + st.error());
  VLOG_DEBUG(kContractLogTarget, "Persisted {} mints, {} accounts to DB", state.mints.size(), state.accounts.size());
  return {};
}

runtime::Task<void> reload_token_program(QmxProgram& program, std::shared_ptr<storage::Store> db) {
  auto state = co_await program.write();
  TokenProgramState* target = &*state;
  auto job = [target, db = std::move(db)] { load_token_state(*target, *db); };
  co_await runtime::run_blocking(std::move(job));
}

TokenProgramState copy_token_state_blocking(QmxProgram& program) {
  if (auto guard = program.try_read()) return **guard;
  // Wait on a private context driven by this thread: the grant resumes it here.
  auto copy = [&program]() -> runtime::Task<TokenProgramState> {
    auto guard = co_await program.read();
    co_return *guard;
  };
  boost::asio::io_context ctx(1);
  std::optional<TokenProgramState> out;
  runtime::detail::drive_context(ctx, runtime::detail::store_result(copy(), out), {});
  return std::move(*out);
}

}  // namespace velta::contract
