#pragma once
// The transaction log records of received blocks: in `transaction_logs`, one compact JSON
// object per transaction under "sig:{tx_hash}" and again under "slot:{slot}:{tx_hash}".
#include <string>
#include <utility>
#include <vector>

#include "blockchain/block.hpp"

namespace velta::storage {

class Store;

// The record of one transaction: members "amount", "block_hash", "block_index", "fee", "from",
// "slot", "status" ("confirmed"), "timestamp" (the block's), "to", "type", in that order.
// "amount" carries every digit of the 128-bit value.
std::string transaction_log_record(const blockchain::Block& block, const blockchain::Transaction& tx);
std::string transaction_log_hash_key(const blockchain::Transaction& tx);
std::string transaction_log_slot_key(const blockchain::Block& block, const blockchain::Transaction& tx);

// The (key, record) puts of the block in write order.
std::vector<std::pair<std::string, std::string>> transaction_log_writes(const blockchain::Block& block);

// For each transaction in block order: the hash key, then the slot key, each a single put of
// its own. Without the family nothing is written; a failed put is skipped silently.
void write_transaction_logs(Store& db, const blockchain::Block& block);

}  // namespace velta::storage
