#pragma once
// Start-up detection of the signing era: the lowest index of a stored block that carries a
// signature. Unsigned blocks below it are legacy blocks checked by the hash chain alone.
#include <cstdint>
#include <optional>

#include "storage/store.hpp"

namespace velta::storage {

// Scans every stored block once (undecodable rows skipped silently), lowers
// blockchain::FIRST_SIGNED_BLOCK_INDEX to the lowest signed index found (never raises it) and
// logs the outcome. A block is signed when its signature, trimmed of Unicode white space, is
// not empty. Gives the index found by this scan. Blocks: run it on the blocking pool.
std::optional<std::uint64_t> detect_signing_era(const Store& db);

}  // namespace velta::storage
