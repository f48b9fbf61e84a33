#pragma once
// Small operations that block execution shares with production, intake, the store, sync and
// the API: slot-activated protocol switches, the published leader schedule, the 32-byte
// transaction hash, the account-change sink, vote payloads, block reads by height and the
// transaction dedup window registration.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "blockchain/recent_blockhash.hpp"
#include "blockchain/state/tx_dedup_window.hpp"
#include "storage/database.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

inline constexpr const char* kPublishedScheduleVar = "VELTA_PUBLISHED_LEADER_SCHEDULE_FROM_SLOT";
inline constexpr std::uint64_t kNeverSlot = UINT64_MAX;

// Not trimmed; none when unset or unparsable.
std::optional<std::uint64_t> published_leader_schedule_from_slot();
std::optional<std::uint64_t> parse_published_schedule_slot(const std::optional<std::string>& value);

// `leader_schedule` under the slot as 8 bytes little-endian; any failure or non-UTF-8 value is none.
std::optional<std::string> read_leader_schedule_entry(const storage::Database& db, std::uint64_t slot);

// The 32 bytes of the transaction's canonical hash (Keccak-256 of raw EVM bytes, else BLAKE3
// of the signing message).
Hash32 transaction_hash(const transaction::Transaction& tx);
// The canonical hash (hex) of every transaction of the block, in block order.
std::vector<std::string> canonical_tx_hashes(const Block& block);

// One account change for WebSocket subscribers.
struct AccountUpdateEvent {
  std::string account;
  std::string target;
  u128 balance = 0;
  std::uint64_t slot = 0;
};
using AccountUpdateSink = std::function<void(const AccountUpdateEvent&)>;
// Installs the process-wide sink once (a second call keeps the first).
void set_account_update_sink(AccountUpdateSink sink);
// Sends to the sink when one is installed; drops the values otherwise.
void publish_account_update(std::string_view account, std::string_view target, u128 balance, std::uint64_t slot);

// The 48-byte compact payload of a Vote transaction; later bytes are ignored.
struct VotePayload {
  std::uint64_t slot = 0;
  Hash32 block_hash{};
  std::uint64_t trailer = 0;
  bool operator==(const VotePayload&) const = default;
};
Result<VotePayload> decode_vote_payload(ByteView payload);

// The block stored in `blocks` under its height as 8 bytes big-endian; none when absent.
Result<std::optional<Block>, BlockchainError> load_block_by_index(const storage::Database& db, std::uint64_t index);

// Enters the block in the dedup window: snapshot stubs and empty hashes are skipped, the first
// entry for a hash stays, a full window first loses a quarter.
void register_block_in_dedup_window(const Block& block, AncestorTxCache& cache);
// The same with the block's canonical transaction hashes already at hand (block order).
void register_block_in_dedup_window(const Block& block, AncestorTxCache& cache, std::vector<Hash32> tx_hashes);
inline void register_block_in_dedup_window(const Block& block) {
  register_block_in_dedup_window(block, ANCESTOR_TX_CACHE());
}

}  // namespace velta::blockchain
