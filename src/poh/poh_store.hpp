#pragma once
// Opening the proof-of-history store, the snapshot file and the entry link rule.
//
// Store "{data_dir}/poh_storage" (default column family): `last_poh` (the
// current hash, 32 bytes) and `poh_sequence` (8 bytes little-endian); read once at open.
// Snapshot "{data_dir}/poh_snapshots/latest_snapshot.bin", little-endian:
// u64 N, then N entries of (u64 hash length L, L hash bytes, u64 sequence); trailing bytes
// are ignored. It is loaded and written back once per start.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "poh/poh_service.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::poh {

inline constexpr std::size_t kPohSnapshotReserveCap = 32'768;

struct PohPaths {
  std::string store_dir;
  std::string snapshot_dir;
  std::string snapshot_file;
};
// The store and snapshot paths under the node's data directory.
PohPaths poh_paths(const std::string& data_dir);

// Opens the store (a scratch store when it cannot be opened), seeds the history with the
// stored entry, loads the snapshot over it and writes the snapshot back.
Result<std::shared_ptr<PohService>, std::string> open_poh_store(const std::string& data_dir);
// A handle over an empty scratch store: zero hash, sequence 0; the snapshot is not touched.
Result<std::shared_ptr<PohService>, std::string> open_scratch_poh_store();

// Start-up's use: open_poh_store; an error containing "LOCK" falls back to the scratch
// store; any other error is returned (logged as "Failed to initialize PoH service: {}").
Result<std::shared_ptr<PohService>, std::string> start_poh_service(const std::string& data_dir);

Status load_poh_snapshot(PohService& service, const std::string& path);
Status save_poh_snapshot(const PohService& service, const std::string& path);

// The snapshot file's bytes for `entries`, and back; decoding fails on any shortfall.
Bytes encode_poh_snapshot(const std::vector<PohEntry>& entries);
std::optional<std::vector<PohEntry>> decode_poh_snapshot(ByteView bytes);

// The link rule: sequence advances by exactly one and hash = BLAKE3(previous hash).
bool validate_poh_sequence(const PohEntry& next, const PohEntry& previous);

}  // namespace velta::poh
