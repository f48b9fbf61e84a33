#pragma once
// Key scans that collect the rows a snapshot restore replaces. Each walks one family from
// its first key and copies the keys its rule selects; the first iterator error ends the scan
// with "{context}: {error}" and drops what it had collected. Block keys are those
// parse_block_key accepts (storage/keys.hpp).
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::storage {

// What the scans read of an iterator; tests give one that fails.
class KeyIterator {
 public:
  virtual ~KeyIterator() = default;
  virtual void seek_to_first() = 0;
  virtual bool valid() const = 0;
  virtual void next() = 0;
  virtual ByteView key() const = 0;
  // The error the iteration stopped on, once valid() is false.
  virtual Status status() const = 0;
};

class CursorKeyIterator final : public KeyIterator {
 public:
  explicit CursorKeyIterator(Cursor cursor) : cursor_(std::move(cursor)) {}
  void seek_to_first() override { cursor_.seek_to_first(); }
  bool valid() const override { return cursor_.valid(); }
  void next() override { cursor_.next(); }
  ByteView key() const override { return cursor_.key(); }
  Status status() const override { return cursor_.status(); }

 private:
  Cursor cursor_;
};

// Contexts of the scans' error texts.
inline constexpr std::string_view kScanValidatorRegistrations = "failed to scan validator registrations";
inline constexpr std::string_view kScanStakeAccounts = "failed to scan stake accounts";
inline constexpr std::string_view kScanVoteAccounts = "failed to scan vote accounts";
inline constexpr std::string_view kScanStateAnchors = "failed to scan state anchors";
inline constexpr std::string_view kScanContractKv = "failed to scan contract KV";
inline constexpr std::string_view kScanOldBlockRecords = "failed to scan old block records";
inline constexpr std::string_view kScanLedgerBlocks = "failed to scan darid-arozer blocks";
inline constexpr std::string_view kScanAncestryMetadata = "failed to scan snapshot ancestry metadata";
// "failed to scan EVM CF {family}".
std::string evm_scan_context(std::string_view family);
// "failed to scan {family} before restore" (confirmed_transactions, transaction_index).
std::string transaction_scan_context(std::string_view family);

inline constexpr std::string_view kSnapshotAncestryPrefix = "snapshot_ancestry_tx:v1:";
inline constexpr std::string_view kSnapshotPermanentPrefix = "snapshot_permanent_tx:v1:";

// Every key.
Result<std::vector<Bytes>> scan_all_keys(KeyIterator& it, std::string_view context);
// Block keys and "latest_block"; "latest_block_hash", "latest_block_index" and other keys stay.
Result<std::vector<Bytes>> scan_block_record_keys(KeyIterator& it, std::string_view context);
// meta_cf keys under "snapshot_ancestry_tx:v1:" or "snapshot_permanent_tx:v1:".
Result<std::vector<Bytes>> scan_ancestry_metadata_keys(KeyIterator& it);

}  // namespace velta::storage
