#include "blockchain/temporal_anchor_json.hpp"

#include "json/fields.hpp"
#include "json/record.hpp"

namespace velta::blockchain {
namespace {

using json::Presence;
using json::Reader;
using json::Writer;

const json::RecordTable<AnchorAttestation, 3> kAttestationTable{
    "AnchorAttestation",
    {{
        {"validator", Presence::Required,
         [](Reader& r, AnchorAttestation& a) { return json::assign(a.validator, json::read_byte_array<32>(r)); },
         [](Writer& w, const AnchorAttestation& a) { w.byte_array(a.validator); }},
        {"local_timestamp_ms", Presence::Required,
         [](Reader& r, AnchorAttestation& a) { return json::assign(a.local_timestamp_ms, json::read_u64(r)); },
         [](Writer& w, const AnchorAttestation& a) { w.u64(a.local_timestamp_ms); }},
        {"signature", Presence::Required,
         [](Reader& r, AnchorAttestation& a) { return json::assign(a.signature, json::parse_signature64(r)); },
         [](Writer& w, const AnchorAttestation& a) { w.byte_array(a.signature); }},
    }}};

const json::RecordTable<TemporalAnchor, 7> kAnchorTable{
    "TemporalAnchor",
    {{
        {"slot", Presence::Required,
         [](Reader& r, TemporalAnchor& a) { return json::assign(a.slot, json::read_u64(r)); },
         [](Writer& w, const TemporalAnchor& a) { w.u64(a.slot); }},
        {"previous_hash", Presence::Required,
         [](Reader& r, TemporalAnchor& a) { return json::assign(a.previous_hash, json::read_byte_array<32>(r)); },
         [](Writer& w, const TemporalAnchor& a) { w.byte_array(a.previous_hash); }},
        {"vdf_output", Presence::Required,
         [](Reader& r, TemporalAnchor& a) { return json::assign(a.vdf_output, json::read_byte_array<32>(r)); },
         [](Writer& w, const TemporalAnchor& a) { w.byte_array(a.vdf_output); }},
        {"vdf_iterations", Presence::Required,
         [](Reader& r, TemporalAnchor& a) { return json::assign(a.vdf_iterations, json::read_u64(r)); },
         [](Writer& w, const TemporalAnchor& a) { w.u64(a.vdf_iterations); }},
        {"timestamp_ms", Presence::Required,
         [](Reader& r, TemporalAnchor& a) { return json::assign(a.timestamp_ms, json::read_u64(r)); },
         [](Writer& w, const TemporalAnchor& a) { w.u64(a.timestamp_ms); }},
        {"attestations", Presence::Required,
         [](Reader& r, TemporalAnchor& a) {
           return json::assign(a.attestations, json::read_list(r, read_anchor_attestation));
         },
         [](Writer& w, const TemporalAnchor& a) {
           w.begin_array();
           for (const auto& at : a.attestations) json::write_record(w, kAttestationTable, at);
           w.end_array();
         }},
        {"hash", Presence::Required,
         [](Reader& r, TemporalAnchor& a) { return json::assign(a.hash, json::read_byte_array<32>(r)); },
         [](Writer& w, const TemporalAnchor& a) { w.byte_array(a.hash); }},
    }}};

}  // namespace

json::JResult<AnchorAttestation> read_anchor_attestation(json::Reader& reader) {
  return json::read_record(reader, kAttestationTable);
}

json::JResult<std::optional<TemporalAnchor>> deserialize_temporal_anchor_json(json::Reader& reader) {
  return json::read_optional(reader, [](Reader& r) { return json::read_record(r, kAnchorTable); });
}

void serialize_temporal_anchor_json(json::Writer& writer, const TemporalAnchor& anchor) {
  json::write_record(writer, kAnchorTable, anchor);
}

}  // namespace velta::blockchain
