#pragma once
// Capture of the EVM values a block is about to overwrite, for the block's undo record. Block
// execution calls it once per block with EVM changes, after the transactions ran and before
// the block's EVM writes reach the store.
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "blockchain/state_delta.hpp"
#include "blockchain/undo_block.hpp"
#include "storage/store.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// The EVM members of an UndoBlock.
struct EvmPreimages {
  std::vector<undo::NoncePreimage> nonce_preimages;
  std::vector<undo::AccountPreimage> account_preimages;
  std::vector<undo::CodeHashPreimage> code_hash_preimages;
  std::vector<undo::StoragePreimage> storage_preimages;
  bool operator==(const EvmPreimages&) const = default;
};

// "0x" and the 40 lowercase hex digits of the address.
std::string evm_account_key(const EvmAddress& address);

// One entry per distinct account (all three account lists) and per distinct storage slot,
// holding the stored value from before the block, in change order. Values of the wrong
// length count as absent (storage: 32 zero bytes); a missing family reads as absent. A read
// error fails the capture ("EVM pre-image read failed for {}: {}"), and with it the block:
// recording the value as absent would make a rollback delete a value that exists.
Result<EvmPreimages> capture_evm_preimages(const storage::Store& db, std::span<const EvmStateChange> changes);

// The same over any point reader: the value of `key` in `family`, none when absent, or the
// read's error text.
using PreimageReader =
    std::function<Result<std::optional<Bytes>>(std::string_view family, storage::BytesRef key)>;
Result<EvmPreimages> capture_evm_preimages(const PreimageReader& read, std::span<const EvmStateChange> changes);

}  // namespace velta::blockchain
