#include "blockchain/stored_block.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "blockchain/block_compact.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "transaction/tx_v4.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

constexpr std::string_view kLogTarget = "velta_blockchain";
// Space reserved per transaction entry when writing the version-4 form.
constexpr std::size_t kReservePerTx = 240;
// Smallest entry: tag and length.
constexpr std::uint64_t kMinEntry = 5;

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool has_magic(ByteView bytes) {
  return bytes.size() >= kCompactBlockMagic.size() &&
         std::memcmp(bytes.data(), kCompactBlockMagic.data(), kCompactBlockMagic.size()) == 0;
}

Result<Block> decode_v4(ByteView bytes) {
  // Positions are 64-bit; a 32-bit length can never overflow them.
  const std::uint64_t n = bytes.size();
  const std::uint8_t* p = bytes.data();
  if (!has_magic(bytes)) return Err("compact-block: missing magic");
  if (n <= 11) return Err("compact-block: truncated u32");
  const std::uint64_t header_len = le32(p + 8);
  if (12 + header_len > n) return Err("compact-block: truncated header");
  auto header = decode_block_record(ByteView(p + 12, static_cast<std::size_t>(header_len)));
  if (!header) return Err(fmt::format("compact-block header decode: {}", header.error().message));
  Block block = std::move(*header);
  if (16 + header_len > n) return Err("compact-block: truncated u32");
  const std::uint64_t count = le32(p + 12 + header_len);
  std::uint64_t pos = 16 + header_len;

  std::vector<Transaction> txs;
  const std::uint64_t fit = (n - pos) / kMinEntry;
  const std::uint64_t cap = codec::kReserveCapBytes / sizeof(Transaction);
  txs.reserve(static_cast<std::size_t>(std::min({count, fit, cap})));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos >= n) return Err("compact-block: truncated tag");
    if (pos + 5 > n) return Err("compact-block: truncated u32");
    const std::uint8_t tag = p[pos];
    const std::uint64_t body_len = le32(p + pos + 1);
    if (pos + 5 + body_len > n) return Err("compact-block: truncated tx body");
    const ByteView body(p + pos + 5, static_cast<std::size_t>(body_len));
    if (tag == 0) {
      auto tx = transaction::decode_compact_transaction(body);
      if (!tx) return Err(std::move(tx).error());
      txs.push_back(std::move(*tx));
    } else if (tag == 1) {
      auto tx = transaction::decode_transaction_record(body);
      if (!tx) return Err(fmt::format("compact-block tx decode: {}", tx.error().message));
      txs.push_back(std::move(*tx));
    } else {
      return Err(fmt::format("compact-block: unknown tx tag {}", tag));
    }
    pos += 5 + body_len;
  }
  block.transactions = std::move(txs);
  return block;
}

}  // namespace

Result<Bytes> encode_compact_stored_block(const Block& block) {
  try {
    const Block header_block = block_without_transactions(block);
    auto header = encode_block_record(header_block);
    if (!header) return Err(fmt::format("compact-block header: {}", header.error().message));

    Bytes out(kCompactBlockMagic.begin(), kCompactBlockMagic.end());
    out.reserve(out.size() + header->size() + kReservePerTx * block.transactions.size() + 8);
    put_u32(out, static_cast<std::uint32_t>(header->size()));
    out.insert(out.end(), header->begin(), header->end());
    put_u32(out, static_cast<std::uint32_t>(block.transactions.size()));

    for (const Transaction& tx : block.transactions) {
      if (transaction::compact_transaction_eligible(tx)) {
        if (auto body = transaction::encode_compact_transaction(tx)) {
          out.push_back(0);
          put_u32(out, static_cast<std::uint32_t>(body->size()));
          out.insert(out.end(), body->begin(), body->end());
          continue;
        }
      }
      const std::size_t at = out.size();
      out.push_back(1);
      put_u32(out, 0);
      if (auto st = codec::compact_append(out, tx); !st) {
        return Err(fmt::format("compact-block tx: {}", st.error().message));
      }
      const auto body_len = static_cast<std::uint32_t>(out.size() - at - 5);
      for (int i = 0; i < 4; ++i) out[at + 1 + i] = static_cast<std::uint8_t>(body_len >> (8 * i));
    }
    return out;
  } catch (const std::exception&) {
    return Err("compact-block: memory allocation failed");
  }
}

Result<Block> decode_compact_stored_block(ByteView bytes) {
  try {
    return decode_v4(bytes);
  } catch (const std::exception&) {
    return Err("compact-block: memory allocation failed");
  }
}

codec::CompactResult<Block> decode_stored_block(ByteView bytes) {
  if (has_magic(bytes)) {
    auto v4 = decode_compact_stored_block(bytes);
    if (!v4) return Err(codec::CompactError::custom(std::move(v4).error()));
    return std::move(*v4);
  }
  if (auto block = decode_block_record(bytes)) return block;
  auto v1 = decode_block_v1(bytes);
  if (!v1) return Err(std::move(v1).error());
  return std::move(*v1).into_block();
}

bool compact_block_wire_enabled() {
  auto text = util::env_text("VELTA_COMPACT_BLOCK_WIRE");
  if (!text) return false;
  if (*text == "1") return true;
  return text->size() == 4 && std::equal(text->begin(), text->end(), "true", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

Result<Bytes> encode_block_bytes(const Block& block) {
  if (compact_block_wire_enabled()) return encode_compact_stored_block(block);
  auto bytes = encode_block_record(block);
  if (!bytes) return Err(fmt::format("serialize block: {}", bytes.error().message));
  return std::move(*bytes);
}

codec::CompactResult<StoredBlock> decode_legacy_stored_block(ByteView bytes) {
  return codec::compact_decode<StoredBlock>(bytes);
}

namespace {

using json::Presence;
using json::Reader;
using json::Writer;

json::JResult<std::string> stored_text_inner(Reader& r) { return json::read_text(r); }

void write_optional_text(Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

template <std::string StoredBlock::*M>
json::Field<StoredBlock> text_field(std::string_view name) {
  return {name, Presence::Required, [](Reader& r, StoredBlock& b) { return json::assign(b.*M, json::read_text(r)); },
          [](Writer& w, const StoredBlock& b) { w.string(b.*M); }};
}

template <std::uint64_t StoredBlock::*M>
json::Field<StoredBlock> u64_field(std::string_view name) {
  return {name, Presence::Required, [](Reader& r, StoredBlock& b) { return json::assign(b.*M, json::read_u64(r)); },
          [](Writer& w, const StoredBlock& b) { w.u64(b.*M); }};
}

const json::RecordTable<StoredBlock, 15> kStoredBlockTable{
    "StoredBlock",
    {{
        u64_field<&StoredBlock::index>("index"),
        text_field<&StoredBlock::previous_hash>("previous_hash"),
        u64_field<&StoredBlock::timestamp>("timestamp"),
        {"transactions", Presence::Required,
         [](Reader& r, StoredBlock& b) { return json::assign(b.transactions, json::read_text_list(r)); },
         [](Writer& w, const StoredBlock& b) {
           w.begin_array();
           for (const auto& t : b.transactions) w.string(t);
           w.end_array();
         }},
        text_field<&StoredBlock::hash>("hash"),
        text_field<&StoredBlock::parent_hash>("parent_hash"),
        u64_field<&StoredBlock::difficulty>("difficulty"),
        {"tick_count", Presence::Optional,
         [](Reader& r, StoredBlock& b) { return json::assign(b.tick_count, json::read_optional(r, json::read_u32)); },
         [](Writer& w, const StoredBlock& b) {
           if (b.tick_count) {
             w.u64(*b.tick_count);
           } else {
             w.null();
           }
         }},
        text_field<&StoredBlock::poh>("poh"),
        text_field<&StoredBlock::signature>("signature"),
        u64_field<&StoredBlock::slot>("slot"),
        {"state_root", Presence::Optional,
         [](Reader& r, StoredBlock& b) { return json::assign(b.state_root, json::read_optional(r, stored_text_inner)); },
         [](Writer& w, const StoredBlock& b) { write_optional_text(w, b.state_root); }},
        text_field<&StoredBlock::leader_pubkey>("leader_pubkey"),
        text_field<&StoredBlock::validator>("validator"),
        text_field<&StoredBlock::tx_root>("tx_root"),
    }}};


}  // namespace

json::JResult<StoredBlock> deserialize_stored_block_json(ByteView bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return json::read_whole_text(text, [](Reader& r) { return json::read_record(r, kStoredBlockTable); });
}

std::string serialize_stored_block_json(const StoredBlock& block) {
  std::string out;
  json::Writer w(out);
  json::write_record(w, kStoredBlockTable, block);
  return out;
}

LegacyBlock stored_block_into_block(StoredBlock stored) {
  LegacyBlock out;
  Block& b = out.block;
  b.index = stored.index;
  b.previous_hash = std::move(stored.previous_hash);
  b.timestamp = stored.timestamp;
  b.hash = std::move(stored.hash);
  b.parent_hash = std::move(stored.parent_hash);
  b.difficulty = stored.difficulty;
  b.poh = std::move(stored.poh);
  b.signature = std::move(stored.signature);
  b.slot = stored.slot;
  b.state_root = std::move(stored.state_root);
  b.leader_pubkey = std::move(stored.leader_pubkey);
  b.validator = std::move(stored.validator);
  b.tx_root = std::move(stored.tx_root);
  b.tick_count = stored.tick_count.value_or(1);
  b.transactions.reserve(stored.transactions.size());
  for (const std::string& text : stored.transactions) {
    if (auto tx = transaction::transaction_from_json(std::string_view(text))) {
      b.transactions.push_back(std::move(*tx));
    } else {
      ++out.dropped_transactions;
    }
  }
  if (out.dropped_transactions != 0) {
    VLOG_WARN(kLogTarget, "⚠️ [LEGACY BLOCK] block #{} slot {}: {} of {} transaction texts unreadable and dropped",
              b.index, b.slot, out.dropped_transactions, stored.transactions.size());
  }
  return out;
}

codec::CompactResult<LegacyBlock> decode_ledger_block(ByteView bytes) {
  auto block = decode_stored_block(bytes);
  if (block) return LegacyBlock{std::move(*block), 0};
  if (auto legacy = decode_legacy_stored_block(bytes)) return stored_block_into_block(std::move(*legacy));
  if (auto legacy = deserialize_stored_block_json(bytes)) return stored_block_into_block(std::move(*legacy));
  return Err(std::move(block).error());
}

}  // namespace velta::blockchain

VELTA_COMPACT_INSTANTIATE(::velta::blockchain::StoredBlock)
