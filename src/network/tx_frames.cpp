#include "network/tx_frames.hpp"

#include <cstring>

#include <fmt/core.h>

#include "transaction/transaction_compact.hpp"
#include "util/env.hpp"

namespace velta::network {

namespace {

Result<std::vector<transaction::Transaction>> decode_prefixed_batch(ByteView frame, std::string_view prefix,
                                                                    std::string_view missing) {
  if (!has_frame_prefix(frame, prefix)) return Err(std::string(missing));
  auto txs = transaction::decode_transaction_list_strict(frame.subspan(prefix.size()));
  if (!txs) return Err(std::move(txs).error().message);
  if (txs->empty() || txs->size() > kMaxFrameBatch) return Err(batch_size_error(kMaxFrameBatch));
  return std::move(*txs);
}

void put_u32_le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::string batch_size_error(std::size_t max) { return fmt::format("transaction batch size must be in 1..={}", max); }

bool has_frame_prefix(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

Result<std::vector<transaction::Transaction>> decode_transaction_batch(ByteView frame) {
  return decode_prefixed_batch(frame, kBatchFramePrefix, "missing BTX1 transaction-batch prefix");
}

Result<std::vector<transaction::Transaction>> decode_forwarded_batch(ByteView frame) {
  return decode_prefixed_batch(frame, kForwardedBatchPrefix, "missing FBT1 forwarded-batch prefix");
}

Result<Bytes> encode_forwarded_batch(const std::vector<transaction::Transaction>& txs) {
  if (txs.empty() || txs.size() > kMaxFrameBatch) return Err(batch_size_error(kMaxFrameBatch));
  auto list = transaction::encode_transaction_list(txs);
  if (!list) return Err(std::move(list).error().message);
  Bytes frame;
  frame.reserve(kForwardedBatchPrefix.size() + list->size());
  frame.insert(frame.end(), kForwardedBatchPrefix.begin(), kForwardedBatchPrefix.end());
  frame.insert(frame.end(), list->begin(), list->end());
  return frame;
}

std::array<std::uint8_t, kBatchAckSize> encode_batch_ack(const BatchAdmissionCounts& counts) {
  std::array<std::uint8_t, kBatchAckSize> out{};
  std::memcpy(out.data(), kBatchAckPrefix.data(), kBatchAckPrefix.size());
  put_u32_le(out.data() + 4, counts.accepted);
  put_u32_le(out.data() + 8, counts.duplicates);
  put_u32_le(out.data() + 12, counts.rejected);
  put_u32_le(out.data() + 16, counts.invalid);
  return out;
}

std::size_t batch_admission_workers() {
  return util::env_unsigned<std::size_t>("VELTA_QUIC_BATCH_ADMISSION_CONCURRENCY", kDefaultBatchAdmissionWorkers);
}

}  // namespace velta::network
