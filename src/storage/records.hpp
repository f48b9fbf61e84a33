#pragma once
// Typed records of the main database: the latest-block pointer and index, the finalized
// slot and hashes, finality votes, the tower records, one account record, and pruning of
// old blocks and votes. Each call looks its family up by name, does plain RocksDB calls on
// the calling thread (run_db_blocking: on the blocking pool) and keeps no state; failures
// are returned (nothing is logged).
// Error texts are fixed; "Missing CF '{}'" names the absent family.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/account_data.hpp"
#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::storage {

// Stored block bytes in any form decode_stored_block reads.
std::optional<blockchain::Block> decode_block_bytes(ByteView bytes);

// "latest_block" of `blocks` when it decodes, else the first decodable entry of a backward
// scan over block keys; nothing when there is none. Never fails.
std::optional<blockchain::Block> read_latest_block_key(const Database& db);
// meta_cf "latest_block_index" when it is 8 bytes, else the highest block key of `blocks`
// (values not read). Errors: "❌ Column family 'blocks' not found"; "❌ No blocks found in
// database".
Result<std::uint64_t> load_latest_block_index(const Database& db);

// meta_cf "last_finalized_slot"; a value of another length than 8 reads as none.
Result<std::optional<std::uint64_t>> get_last_finalized_slot(const Database& db);
// Error: "DB write error (put_last_finalized_slot): {}".
Status put_last_finalized_slot(const Database& db, std::uint64_t slot);
// finalized_hashes[be8(slot)] when valid UTF-8; error "DB read error: {}".
Result<std::optional<std::string>> get_finalized_hash(const Database& db, std::uint64_t slot);

// The entry of finalized_hashes with the greatest slot among those whose key is 8 bytes and
// whose value is UTF-8 text that is not blank; nothing when none. Errors: "Missing CF
// 'finalized_hashes'"; "DB iteration error: {}".
Result<std::optional<std::pair<std::uint64_t, std::string>>> load_highest_finalized_hash(const Database& db);

// One durable batch: finalized_hashes[be8(slot)] = hash, meta_cf last_finalized_slot =
// be8(slot). Errors: "Missing CF '{}'" (nothing written); "DB atomic write error
// (finalization): {}".
Status write_finalization_batch(const Database& db, std::uint64_t slot, std::string_view block_hash);
// The finalization batch as a job on the blocking pool; the awaiting task resumes on its own
// executor with the batch's result. A job that ends by an exception or is dropped unrun
// gives "Join error: {}".
runtime::Task<Status> run_db_blocking(std::shared_ptr<const Database> db, std::uint64_t slot, std::string block_hash);

// Stores the vote under its 72-byte key (durable write; replaces a vote with the same
// key). Errors: "Failed to serialize StoredVote: {}"; "DB write error (finality vote): {}".
Status store_finality_vote(const Database& db, const vornic::SignedVote& vote);
// Every stored vote in key (slot) order; the first bad entry fails the whole load:
// "DB iteration error: {}", "Failed to deserialize StoredVote: {}".
Result<std::vector<vornic::SignedVote>> load_finality_votes(const Database& db);
// Deletes the votes of slots below `limit` one write each; keys under 8 bytes are kept.
// Gives the count. Errors: "DB iteration error: {}"; "DB delete error (finality vote): {}".
Result<std::size_t> delete_finality_votes(const Database& db, std::uint64_t limit);
// Deletes, in one batch, every `blocks` key below be8(limit) except block 0 and
// "latest_block". Gives the count. Errors: "DB iteration error: {}"; "DB batch delete
// error: {}".
Result<std::size_t> prune_old_blocks(const Database& db, std::uint64_t limit);

// validator_status[id] = status. Error: "❌ Failed to store validator status: {}" (the store's
// error, or the missing family).
Status store_validator_status(const Database& db, std::string_view id, std::string_view status);

// Raw tower records of meta_cf. Errors: "DB read error (Vornic tower): {}", "DB read error
// (Vornic recovery tower): {}".
Result<std::optional<Bytes>> load_tower_state(const Database& db);
Result<std::optional<Bytes>> load_tower_recovery_state(const Database& db);

// accounts[key] decoded. Errors (BlockchainError): Database "CF 'accounts' not found",
// Database "Failed to fetch AccountData: {}", Serialization "Failed to deserialize
// AccountData: {}".
Result<std::optional<account::AccountData>, blockchain::BlockchainError> fetch_account_data(const Database& db,
                                                                                            BytesRef key);

}  // namespace velta::storage
