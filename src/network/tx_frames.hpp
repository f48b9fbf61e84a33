#pragma once
// Raw transaction frames on QUIC streams: the "BTX1" batch a client writes on a
// bidirectional stream, the "FBT1" batch nodes forward to each other on unidirectional
// streams (both the 4-byte prefix and then a compact transaction list, nothing after it),
// and the 20-byte "BTA1" acknowledgement of a BTX1 batch.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr std::string_view kBatchFramePrefix = "BTX1";
inline constexpr std::string_view kForwardedBatchPrefix = "FBT1";
inline constexpr std::string_view kBatchAckPrefix = "BTA1";
inline constexpr std::string_view kForwardedTxPrefix = "FWTX";
// Most transactions one batch frame may hold.
inline constexpr std::size_t kMaxFrameBatch = 2048;
inline constexpr std::size_t kBatchAckSize = 20;
// Admission workers of a BTX1 batch when VELTA_QUIC_BATCH_ADMISSION_CONCURRENCY gives none.
inline constexpr std::size_t kDefaultBatchAdmissionWorkers = 256;

// Outcome of one batch admission, in acknowledgement order.
struct BatchAdmissionCounts {
  std::uint32_t accepted = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t rejected = 0;
  std::uint32_t invalid = 0;
  bool operator==(const BatchAdmissionCounts&) const = default;
};
// What a batch refused as a whole is acknowledged with.
inline constexpr BatchAdmissionCounts kBatchRefused{0, 0, 1, 0};

// "transaction batch size must be in 1..={max}".
std::string batch_size_error(std::size_t max);

Result<std::vector<transaction::Transaction>> decode_transaction_batch(ByteView frame);
Result<std::vector<transaction::Transaction>> decode_forwarded_batch(ByteView frame);
// "FBT1" and the compact list; exactly 4 bytes longer than the list.
Result<Bytes> encode_forwarded_batch(const std::vector<transaction::Transaction>& txs);

std::array<std::uint8_t, kBatchAckSize> encode_batch_ack(const BatchAdmissionCounts& counts);

// VELTA_QUIC_BATCH_ADMISSION_CONCURRENCY at each call: an optional "+" and decimal digits;
// anything else, unset included, gives kDefaultBatchAdmissionWorkers. 0 stays 0.
std::size_t batch_admission_workers();

// True when `bytes` begins with `prefix`.
bool has_frame_prefix(ByteView bytes, std::string_view prefix);

}  // namespace velta::network
