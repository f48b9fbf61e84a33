#pragma once
// Reading the persisted vote tower back (meta_cf tower records and the tower snapshot file).
#include "codec/compact.hpp"
#include "vornic/tower_disk_state.hpp"

namespace velta::blockchain {

// The compact form of the tower: 110 bytes at least; lists reserve at most 1 MiB ahead of
// their data, so a hostile count fails on end of input. Nothing partial is ever returned.
inline codec::CompactResult<vornic::VornicVornicTowerDiskState> decode_tower_disk_state(ByteView bytes) {
  return codec::compact_decode<vornic::VornicVornicTowerDiskState>(bytes);
}

}  // namespace velta::blockchain
