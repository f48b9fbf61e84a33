#pragma once
// Canonical signing message of a transaction and the transaction's canonical hash (its id).
#include <string>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"

namespace velta::transaction {

// Whether the type uses the contract form ("TX::v3|"): ContractDeploy and ContractCall.
bool uses_contract_form(TransactionType type);

// Little-endian integers; a text is a 4-byte length and its bytes; an optional value is a
// byte 0, or a byte 1 and the value. Layout: tag ("TX::v3|" with the contract flag,
// "TX::v2|" without), recent_blockhash, '|', from, to, amount (16), fee, compute_units,
// read_set, write_set (4-byte count, texts), kv_access_list (count; text, text, flag
// byte), priority_fee, last_valid_slot, timestamp, type index (1), token_op (without the
// contract flag an absent token_op writes nothing), processor (contract flag only), wasm,
// vote_data, idempotency_key (0, or 1 and 32 bytes). origin, signature, public_key and
// tx_hash are not covered.
Bytes canonical_signing_message(const Transaction& tx, bool contract_flag);

// EvmTransfer/EvmContract carrying their raw EVM transaction in `token_op`: Keccak-256 of
// those bytes; every other transaction: BLAKE3 of its canonical signing message (contract
// flag set for ContractDeploy and ContractCall). 64 lowercase hex digits, no prefix.
std::string canonical_tx_hash(const Transaction& tx);

// "0x" and the 64 lowercase hex digits of the Keccak-256 hash of raw EVM transaction bytes.
std::string evm_tx_hash_hex(ByteView raw);

// The transaction's id: the same text as canonical_tx_hash.
inline std::string transaction_id(const Transaction& tx) { return canonical_tx_hash(tx); }

}  // namespace velta::transaction
