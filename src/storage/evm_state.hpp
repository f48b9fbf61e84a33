#pragma once
// EVM state in the main database: the reader the interpreter runs over (accounts for the
// tessel balance, evm_meta for the wei remainder and code hash, evm_nonces, evm_code,
// evm_storage), the writer that turns committed EVM changes into batch puts, and the log
// records of `evm_logs` ("b:" + block number, "t:" + transaction hash). One tessel is 10^9 wei.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/state_delta.hpp"
#include "evm/evm.hpp"
#include "storage/index_records.hpp"
#include "storage/store.hpp"
#include "util/u128.hpp"

namespace velta::storage {

inline constexpr std::uint64_t kWeiPerTessel = 1'000'000'000;

struct TesselAmount {
  u128 tessel = 0;
  std::uint64_t remainder_wei = 0;
};
// wei / 10^9 and wei mod 10^9; "wei balance too large to fit native tessel" past 128 bits.
Result<TesselAmount> wei_to_tessel(const evm::Word& wei);
evm::Word tessel_to_wei(u128 tessel, std::uint64_t remainder_wei = 0);

// "0x" + 40 lower-case hex digits.
std::string evm_address_key(const evm::Address& address);

// Reads committed state only; absent and damaged entries read as absent or zero.
class EvmStateBackend : public evm::StateReader {
 public:
  explicit EvmStateBackend(std::shared_ptr<const Store> db) : db_(std::move(db)) {}
  std::optional<evm::AccountInfo> account(const evm::Address& address) override;
  Bytes code(const evm::Address& address, const Hash32& code_hash) override;
  evm::Word storage(const evm::Address& address, const evm::Word& slot) override;
  bool has_storage(const evm::Address& address) override;

  Bytes code_by_hash(const Hash32& code_hash) const;
  // The stored nonce (big-endian; an older little-endian entry is read as such).
  std::uint64_t nonce(const evm::Address& address) const;

 private:
  std::shared_ptr<const Store> db_;
};

// Adds the puts and deletes of `changes` (in order) to `batch`; reads the committed accounts
// rows to keep their optional field.
void write_evm_changes(const Store& db, WriteBatch& batch, const std::vector<blockchain::EvmStateChange>& changes);

Bytes evm_logs_tx_key(std::string_view tx_hash);
Bytes evm_logs_block_key(std::uint64_t block_number);
// All logs under the first log's block number, and each transaction's logs under its hash.
void persist_evm_logs(const Store& db, WriteBatch& batch, const std::vector<StoredEvmLog>& logs);
codec::CompactResult<std::vector<StoredEvmLog>> decode_evm_log_list(ByteView bytes);

}  // namespace velta::storage
