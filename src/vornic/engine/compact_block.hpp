#pragma once
// Compact blocks of the relay: a block's header, the hashes of its transactions in order and a
// digest of the whole block, rebuilt by a receiver that holds the transactions and accepted only
// when the rebuilt block has exactly that digest. Pure functions over records. (The shred-side
// reconstruction, which reports missing transactions, is a different one.)
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::vornic::compact_relay {

struct CompactBlock {
  blockchain::Block header;           // the block without its transactions
  std::vector<std::string> tx_refs;   // each transaction's tx_hash, in block order
  Hash32 full_block_hash{};           // full_block_digest of the full block
  bool operator==(const CompactBlock&) const = default;
};

// BLAKE3 of the block's compact encoding; "serialize block: {}" when it cannot be encoded.
Result<Hash32> full_block_digest(const blockchain::Block& block);

Result<CompactBlock> build_compact_block(const blockchain::Block& block);

// The block rebuilt from `bodies`, given in tx_refs order (not matched against them: a body
// out of place changes the digest). Errors: "compact reconstruct: body count {} != refs {}"
// (before any digest), "compact reconstruct: rebuilt block hash != full_block_hash".
Result<blockchain::Block> reconstruct_compact_block(CompactBlock compact, std::vector<transaction::Transaction> bodies);

}  // namespace velta::vornic::compact_relay
