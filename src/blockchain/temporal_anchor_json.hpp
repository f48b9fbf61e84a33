#pragma once
// JSON form of TemporalAnchor and AnchorAttestation: byte fields as arrays of byte values.
#include <optional>

#include "blockchain/temporal_anchor.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velta::blockchain {

// Reads an optional anchor at the reader's position: null gives none, an object or an
// array gives an anchor, anything else is a type error.
json::JResult<std::optional<TemporalAnchor>> deserialize_temporal_anchor_json(json::Reader& reader);
// Writes a present anchor in the object form.
void serialize_temporal_anchor_json(json::Writer& writer, const TemporalAnchor& anchor);

json::JResult<AnchorAttestation> read_anchor_attestation(json::Reader& reader);

}  // namespace velta::blockchain
