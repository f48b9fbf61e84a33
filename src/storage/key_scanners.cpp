#include "storage/key_scanners.hpp"

#include <fmt/format.h>

#include "storage/keys.hpp"

namespace velta::storage {
namespace {

template <class Rule>
Result<std::vector<Bytes>> scan_selected_keys(KeyIterator& it, std::string_view context, Rule selected) {
  std::vector<Bytes> keys;
  for (it.seek_to_first(); it.valid(); it.next()) {
    const ByteView key = it.key();
    if (selected(key)) keys.emplace_back(key.begin(), key.end());
  }
  if (auto st = it.status(); !st) return Err(fmt::format("{}: {}", context, st.error()));
  return keys;
}

}  // namespace

std::string evm_scan_context(std::string_view family) { return fmt::format("failed to scan EVM CF {}", family); }
std::string transaction_scan_context(std::string_view family) {
  return fmt::format("failed to scan {} before restore", family);
}

Result<std::vector<Bytes>> scan_all_keys(KeyIterator& it, std::string_view context) {
  return scan_selected_keys(it, context, [](ByteView) { return true; });
}

Result<std::vector<Bytes>> scan_block_record_keys(KeyIterator& it, std::string_view context) {
  return scan_selected_keys(it, context, [](ByteView key) {
    return as_text(key) == "latest_block" || parse_block_key(key).has_value();
  });
}

Result<std::vector<Bytes>> scan_ancestry_metadata_keys(KeyIterator& it) {
  return scan_selected_keys(it, kScanAncestryMetadata, [](ByteView key) {
    const std::string_view text = as_text(key);
    return text.starts_with(kSnapshotAncestryPrefix) || text.starts_with(kSnapshotPermanentPrefix);
  });
}

}  // namespace velta::storage
