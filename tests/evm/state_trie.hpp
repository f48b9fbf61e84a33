#pragma once
// Test-only RLP encoder and Merkle-Patricia root, enough to hash a post-state and its logs.
#include <map>
#include <vector>

#include "evm/evm.hpp"

namespace velta::evm::test {

Bytes rlp_string(ByteView b);
Bytes rlp_list(const std::vector<Bytes>& items);
// A number as RLP: big-endian without leading zeros.
Bytes rlp_word(const Word& w);

// Root of the trie holding keccak256(key) -> value for every pair.
Hash32 secure_trie_root(const std::vector<std::pair<Bytes, Bytes>>& entries);

struct TestAccount {
  Word balance;
  std::uint64_t nonce = 0;
  Bytes code;
  Hash32 code_hash = kEmptyCodeHash;
  std::map<Word, Word> storage;
};
using TestWorld = std::map<Address, TestAccount>;

Hash32 state_root(const TestWorld& world);

// Reads a TestWorld as committed state.
class WorldReader : public StateReader {
 public:
  explicit WorldReader(const TestWorld& w) : world_(w) {}
  std::optional<AccountInfo> account(const Address& a) override;
  Bytes code(const Address& a, const Hash32&) override;
  Word storage(const Address& a, const Word& slot) override;
  bool has_storage(const Address& a) override;

 private:
  const TestWorld& world_;
};

// Applies one transaction's committed changes; an emptied account leaves the world.
void apply_changes(TestWorld& world, const std::vector<Change>& changes);
Hash32 logs_hash(const std::vector<Log>& logs);

}  // namespace velta::evm::test
