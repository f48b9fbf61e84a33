#pragma once
// One stored block by index, with the slot's account file as the fall-back store.
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}

namespace velta::blockchain {

// The block under be8(index) in `blocks` (the slot is not compared; a value that does not
// decode is final). Without one: the offset record "slot_{slot}_block_{index}" in
// appendvec_offsets (16 bytes or more), then the record "block_{index}" of the slot's account
// file. Errors: "Column family '{}' not found"; the store's text; "Failed to deserialize block
// {}: {}"; "Block {} not found in slot {}"; "Failed to deserialize block offset for {}: {}";
// the account file's error; "Failed to deserialize block {} from AppendVec: {}".
runtime::Task<Result<Block>> get_block_in_slot(std::shared_ptr<const storage::Store> db, std::uint64_t slot,
                                               std::uint64_t index);

}  // namespace velta::blockchain
