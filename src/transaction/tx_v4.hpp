#pragma once
// The compact version-4 transaction form ("TX::v4|"): a plain Transfer with its accounts
// as raw key bytes. Without a signature it is the compact signing message; followed by
// the 64 signature bytes it is the body of a tag-0 entry of a compact stored block.
//
// Layout (integers little-endian), n and m the decoded lengths of `from` and `to`:
//   0        7   "TX::v4|"
//   7        32  recent_blockhash
//   39       1   n, then n bytes of `from`
//   40+n     1   m, then m bytes of `to`
//   41+n+m   16  amount
//   +16      8   fee, compute_units, priority_fee, last_valid_slot, timestamp (8 each)
//   +56      1   transaction type tag (0 for Transfer)
//   +57      64  signature (only in the block entry form)
#include <array>
#include <string>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::transaction {

inline constexpr std::string_view kCompactTxPrefix = "TX::v4|";

// The compact signing message; only a Transfer without access lists has one.
Result<Bytes> compact_signing_message(const Transaction& tx);
// The same bytes under the name the block codec uses.
inline Result<Bytes> encode_compact_transaction_body(const Transaction& tx) { return compact_signing_message(tx); }

// The signing message followed by the 64 raw signature bytes (the signature text read as
// base58, else as hexadecimal).
Result<Bytes> encode_compact_transaction(const Transaction& tx);
// Reads the entry form. `public_key` is `from`, `origin` is Network, every optional and
// list member is empty, and `tx_hash` is recomputed from the canonical signing message.
// Bytes after the signature are ignored.
Result<Transaction> decode_compact_transaction(ByteView body);

inline Result<Bytes> encode_compact_tx_v4(const Transaction& tx) { return encode_compact_transaction(tx); }
inline Result<Transaction> decode_compact_tx_v4(ByteView body) { return decode_compact_transaction(body); }

// True when the block codec may try the compact form for `tx`: a Transfer signed by its
// sender with no access lists and no optional member.
bool compact_transaction_eligible(const Transaction& tx);

namespace detail {
// The canonical signing message ("TX::v2|", or "TX::v3|" for ContractDeploy and
// ContractCall) and BLAKE3, from which the decoder recomputes `tx_hash`. Exposed for tests.
Bytes canonical_signing_message(const Transaction& tx);
std::array<std::uint8_t, 32> blake3(ByteView data);
}  // namespace detail

}  // namespace velta::transaction
