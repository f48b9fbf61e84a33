#pragma once
// Compact forms of Block, BlockV1, TemporalAnchor and AnchorAttestation: members in
// declaration order.
#include "blockchain/block.hpp"
#include "blockchain/temporal_anchor.hpp"
#include "codec/compact.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::blockchain {

// Attestation signatures travel as a counted byte list whose count must be 64.
inline constexpr const char* kSignature64Error = "expected 64 bytes for signature";

template <class V, codec::RecordOf<AnchorAttestation> T>
void compact_fields(V& v, T& a) {
  v(a.validator, a.local_timestamp_ms, codec::counted_array<64>(a.signature, kSignature64Error));
}

template <class V, codec::RecordOf<TemporalAnchor> T>
void compact_fields(V& v, T& a) {
  v(a.slot, a.previous_hash, a.vdf_output, a.vdf_iterations, a.timestamp_ms, a.attestations, a.hash);
}

template <class V, codec::RecordOf<Block> T>
void compact_fields(V& v, T& b) {
  v(b.index, b.previous_hash, b.timestamp, b.transactions, b.tx_root, b.hash, b.difficulty, b.poh, b.signature,
    b.slot, b.parent_hash, b.state_root, b.leader_pubkey, b.validator, b.tick_count, b.temporal_anchor,
    b.execution_group_offsets, b.is_snapshot_stub, b.vrf_proof);
}

template <class V, codec::RecordOf<BlockV1> T>
void compact_fields(V& v, T& b) {
  v(b.index, b.previous_hash, b.timestamp, b.transactions, b.tx_root, b.hash, b.difficulty, b.poh, b.signature,
    b.slot, b.parent_hash, b.state_root, b.leader_pubkey, b.validator, b.tick_count, b.temporal_anchor,
    b.execution_group_offsets, b.is_snapshot_stub);
}

// The record form of a block that the block store writes: measured, allocated once,
// written.
codec::CompactResult<Bytes> encode_block_record(const Block& block,
                                                codec::CompactOptions options = codec::CompactOptions::Plain);
// Reads one block from the start of `bytes`; later bytes are ignored.
codec::CompactResult<Block> decode_block_record(ByteView bytes);
// The layout written before `vrf_proof` existed.
codec::CompactResult<BlockV1> decode_block_v1(ByteView bytes);

}  // namespace velta::blockchain

VELTA_COMPACT_EXTERN(::velta::blockchain::Block)
