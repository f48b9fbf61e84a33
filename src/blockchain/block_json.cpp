#include "blockchain/block_json.hpp"

#include "blockchain/temporal_anchor_json.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "transaction/transaction_json.hpp"

namespace velta::blockchain {
namespace {

using json::Presence;
using json::Reader;
using json::Writer;

json::JResult<std::string> text_inner(Reader& r) { return json::read_text(r); }

const json::RecordTable<Block, 19> kBlockTable{
    "Block",
    {{
        {"index", Presence::Required, [](Reader& r, Block& b) { return json::assign(b.index, json::read_u64(r)); },
         [](Writer& w, const Block& b) { w.u64(b.index); }},
        {"previous_hash", Presence::Required,
         [](Reader& r, Block& b) { return json::assign(b.previous_hash, json::read_text(r)); },
         [](Writer& w, const Block& b) { w.string(b.previous_hash); }},
        {"timestamp", Presence::Required,
         [](Reader& r, Block& b) { return json::assign(b.timestamp, json::read_u64(r)); },
         [](Writer& w, const Block& b) { w.u64(b.timestamp); }},
        {"transactions", Presence::Required,
         [](Reader& r, Block& b) {
           return json::assign(b.transactions, json::read_list(r, transaction::read_transaction));
         },
         [](Writer& w, const Block& b) {
           w.begin_array();
           for (const auto& tx : b.transactions) transaction::write_transaction(w, tx);
           w.end_array();
         }},
        {"tx_root", Presence::Required, [](Reader& r, Block& b) { return json::assign(b.tx_root, json::read_text(r)); },
         [](Writer& w, const Block& b) { w.string(b.tx_root); }},
        {"hash", Presence::Required, [](Reader& r, Block& b) { return json::assign(b.hash, json::read_text(r)); },
         [](Writer& w, const Block& b) { w.string(b.hash); }},
        {"difficulty", Presence::Required,
         [](Reader& r, Block& b) { return json::assign(b.difficulty, json::read_u64(r)); },
         [](Writer& w, const Block& b) { w.u64(b.difficulty); }},
        {"poh", Presence::Required, [](Reader& r, Block& b) { return json::assign(b.poh, json::read_text(r)); },
         [](Writer& w, const Block& b) { w.string(b.poh); }},
        {"signature", Presence::Required,
         [](Reader& r, Block& b) { return json::assign(b.signature, json::read_text(r)); },
         [](Writer& w, const Block& b) { w.string(b.signature); }},
        {"slot", Presence::Required, [](Reader& r, Block& b) { return json::assign(b.slot, json::read_u64(r)); },
         [](Writer& w, const Block& b) { w.u64(b.slot); }},
        {"parent_hash", Presence::Required,
         [](Reader& r, Block& b) { return json::assign(b.parent_hash, json::read_text(r)); },
         [](Writer& w, const Block& b) { w.string(b.parent_hash); }},
        {"state_root", Presence::Optional,
         [](Reader& r, Block& b) { return json::assign(b.state_root, json::read_optional(r, text_inner)); },
         [](Writer& w, const Block& b) {
           if (b.state_root) {
             w.string(*b.state_root);
           } else {
             w.null();
           }
         }},
        {"leader_pubkey", Presence::Required,
         [](Reader& r, Block& b) { return json::assign(b.leader_pubkey, json::read_text(r)); },
         [](Writer& w, const Block& b) { w.string(b.leader_pubkey); }},
        {"validator", Presence::Required,
         [](Reader& r, Block& b) { return json::assign(b.validator, json::read_text(r)); },
         [](Writer& w, const Block& b) { w.string(b.validator); }},
        {"tick_count", Presence::Required,
         [](Reader& r, Block& b) { return json::assign(b.tick_count, json::read_u32(r)); },
         [](Writer& w, const Block& b) { w.u64(b.tick_count); }},
        {"temporal_anchor", Presence::Defaulted,
         [](Reader& r, Block& b) { return json::assign(b.temporal_anchor, deserialize_temporal_anchor_json(r)); },
         [](Writer& w, const Block& b) {
           if (b.temporal_anchor) {
             serialize_temporal_anchor_json(w, *b.temporal_anchor);
           } else {
             w.null();
           }
         }},
        {"execution_group_offsets", Presence::Defaulted,
         [](Reader& r, Block& b) {
           return json::assign(b.execution_group_offsets, json::read_optional(r, json::read_u64_list));
         },
         [](Writer& w, const Block& b) {
           if (!b.execution_group_offsets) {
             w.null();
             return;
           }
           w.begin_array();
           for (auto off : *b.execution_group_offsets) w.u64(off);
           w.end_array();
         }},
        {"is_snapshot_stub", Presence::Defaulted,
         [](Reader& r, Block& b) { return json::assign(b.is_snapshot_stub, json::read_bool(r)); },
         [](Writer& w, const Block& b) { w.boolean(b.is_snapshot_stub); }},
        {"vrf_proof", Presence::Defaulted,
         [](Reader& r, Block& b) { return json::assign(b.vrf_proof, json::read_optional(r, json::read_byte_list)); },
         [](Writer& w, const Block& b) {
           if (b.vrf_proof) {
             w.byte_array(*b.vrf_proof);
           } else {
             w.null();
           }
         }},
    }}};

std::string_view as_text(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

json::JResult<Block> read_block(json::Reader& reader) { return json::read_record(reader, kBlockTable); }

void write_block(json::Writer& writer, const Block& block) { json::write_record(writer, kBlockTable, block); }

json::JResult<Block> deserialize_block_json(std::string_view text) { return json::read_whole_text(text, read_block); }

json::JResult<Block> deserialize_block_json(ByteView bytes) { return deserialize_block_json(as_text(bytes)); }

json::JResult<std::vector<Block>> deserialize_block_list_json(std::string_view text) {
  return json::read_whole_text(text, [](Reader& r) { return json::read_list(r, read_block); });
}

json::JResult<std::vector<Block>> deserialize_block_list_json(ByteView bytes) {
  return deserialize_block_list_json(as_text(bytes));
}

std::string serialize_block_json(const Block& block) {
  std::string out;
  json::Writer w(out);
  write_block(w, block);
  return out;
}

}  // namespace velta::blockchain
