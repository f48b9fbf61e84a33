#pragma once
// The EVM: Cancun rules without blob transactions or EOF. A transaction runs against a
// journaled `State` overlay over a `StateReader`; committed changes come out per
// transaction in a fixed order (accounts by ascending address, each followed by its changed
// slots). Nested calls run on an explicit frame stack, never by native recursion.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "evm/word.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::evm {

using Address = std::array<std::uint8_t, 20>;

// Keccak-256 of empty code.
extern const Hash32 kEmptyCodeHash;

inline constexpr std::size_t kMaxCodeSize = 24576;
inline constexpr std::size_t kMaxInitCodeSize = 2 * kMaxCodeSize;
inline constexpr int kMaxCallDepth = 1024;

struct AccountInfo {
  Word balance;
  std::uint64_t nonce = 0;
  Hash32 code_hash = kEmptyCodeHash;
};

// Committed state the overlay reads through. Entries never stored read as absent / zero.
class StateReader {
 public:
  virtual ~StateReader() = default;
  virtual std::optional<AccountInfo> account(const Address& address) = 0;
  virtual Bytes code(const Address& address, const Hash32& code_hash) = 0;
  virtual Word storage(const Address& address, const Word& slot) = 0;
  // Whether any slot of the address is non-zero (refuses creation over it).
  virtual bool has_storage(const Address&) { return false; }
};

struct BlockEnv {
  std::uint64_t chain_id = 0;
  std::uint64_t number = 0;
  std::uint64_t timestamp = 0;
  Address coinbase{};
  std::uint64_t gas_limit = 0;
  Word base_fee;
  Word prevrandao;
  Word blob_base_fee;
  // Hash of an earlier block within the last 256; unset reads as zero.
  std::function<Hash32(std::uint64_t)> block_hash;
};

struct AccessListEntry {
  Address address{};
  std::vector<Word> slots;
};

struct Transaction {
  Address sender{};
  std::optional<Address> to;  // none: contract creation
  Word value;
  Bytes data;
  std::uint64_t gas_limit = 0;
  Word gas_price;                     // effective price per gas, paid up front
  std::optional<std::uint64_t> nonce; // checked against the sender's when given
  std::vector<AccessListEntry> access_list;
};

struct Log {
  Address address{};
  std::vector<Hash32> topics;
  Bytes data;
  bool operator==(const Log&) const = default;
};

enum class Status { Success, Revert, Failure };

namespace change {
struct Account {
  Address address{};
  Word balance;
  std::uint64_t nonce = 0;
  Hash32 code_hash{};
  std::optional<Bytes> code;  // only when deployed by this transaction
  bool operator==(const Account&) const = default;
};
struct Storage {
  Address address{};
  Word slot;
  Word value;
  bool operator==(const Storage&) const = default;
};
struct Destroyed {
  Address address{};
  bool operator==(const Destroyed&) const = default;
};
}  // namespace change
using Change = std::variant<change::Account, change::Storage, change::Destroyed>;

struct TxResult {
  Status status = Status::Success;
  std::uint64_t gas_used = 0;  // after refunds
  Bytes output;
  std::vector<Log> logs;
  std::optional<Address> created;
  std::string error;  // why a failed transaction halted
  std::vector<Change> changes;
};

class State;

// Intrinsic gas of a transaction; none when it overflows.
std::optional<std::uint64_t> intrinsic_gas(const Transaction& tx) noexcept;

// Runs one transaction: checks (nonce, intrinsic gas, balance for value plus gas, init code
// size) refuse it with nothing changed; otherwise the sender's nonce is bumped and the
// changes are committed into `state`, whether the call succeeded, reverted or halted.
Result<TxResult> run_transaction(State& state, const BlockEnv& env, const Transaction& tx);

// The address of a CREATE by `sender` at `nonce`, and of a CREATE2.
Address create_address(const Address& sender, std::uint64_t nonce) noexcept;
Address create2_address(const Address& sender, const Hash32& salt, const Hash32& init_code_hash) noexcept;

Address address_from_word(const Word& w) noexcept;
Word word_from_address(const Address& a) noexcept;

}  // namespace velta::evm
