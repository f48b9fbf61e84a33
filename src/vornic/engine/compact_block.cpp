#include "vornic/engine/compact_block.hpp"

#include <fmt/format.h>

#include "blockchain/block_compact.hpp"
#include "crypto/blake3.hpp"

namespace velta::vornic::compact_relay {

Result<Hash32> full_block_digest(const blockchain::Block& block) {
  auto encoded = blockchain::encode_block_record(block);
  if (!encoded) return Err(fmt::format("serialize block: {}", encoded.error().message));
  return crypto::blake3(*encoded);
}

Result<CompactBlock> build_compact_block(const blockchain::Block& block) {
  auto digest = full_block_digest(block);
  if (!digest) return Err(digest.error());
  CompactBlock out;
  out.full_block_hash = *digest;
  out.tx_refs.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) out.tx_refs.push_back(tx.tx_hash);
  out.header = block;
  out.header.transactions.clear();
  return out;
}

Result<blockchain::Block> reconstruct_compact_block(CompactBlock compact, std::vector<transaction::Transaction> bodies) {
  if (bodies.size() != compact.tx_refs.size()) {
    return Err(fmt::format("compact reconstruct: body count {} != refs {}", bodies.size(), compact.tx_refs.size()));
  }
  blockchain::Block rebuilt = std::move(compact.header);
  rebuilt.transactions = std::move(bodies);
  auto digest = full_block_digest(rebuilt);
  if (!digest) return Err(digest.error());
  if (*digest != compact.full_block_hash) return Err(std::string("compact reconstruct: rebuilt block hash != full_block_hash"));
  return rebuilt;
}

}  // namespace velta::vornic::compact_relay
